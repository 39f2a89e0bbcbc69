// The picture as a PNG file, for -save.
#pragma once

#include <string>

#include "base/error.h"
#include "tile/tile.h"

namespace vl::probecli {

// Writes f as an 8-bit RGB PNG to path (replacing it whole or not at all).
Error savePNG(const std::string& path, const tile::Frame& f);

}  // namespace vl::probecli
