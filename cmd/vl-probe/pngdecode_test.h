// Reads a PNG back for the tests, with a decoder that is not ours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vl::probecli {

// The pixels of the PNG at path as R, G, B bytes; empty when it cannot be read.
std::vector<uint8_t> decodePNG(const std::string& path);

}  // namespace vl::probecli
