// Reads the X Window Dump files that scripts/screen-corpus writes (xwd -root), so
// the benchmarks can measure the codecs on screens real programs drew.
//
// Only what a 24-bit TrueColor X server dumps is accepted: ZPixmap, 32 bits per
// pixel, depth 24, 8-bit colour masks, pixels in the byte order the header names.
// The header itself is big-endian as xwd writes it; a little-endian one (from a
// writer that skipped the swap) is accepted too.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "tile/tile.h"

namespace vl::bench {

// The picture in data as B, G, R, A bytes with A = 255.
Result<tile::Frame> ParseXWD(std::span<const uint8_t> data);

// ParseXWD of the file at path.
Result<tile::Frame> LoadXWD(const std::string& path);

}  // namespace vl::bench
