// Window pixels as the X server holds them, read from xwd's dumps, and the
// synthetic scenes' pictures in the same form, for the checks that a viewer's
// window shows the host's picture byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "synth/synth.h"
#include "tile/tile.h"

namespace vl::e2e {

// Pixels as R, G, B bytes, row after row.
struct rgbImage {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

// The pixels of an xwd dump: its header is 25 big-endian 32-bit fields, then the
// window name, the colour map and the rows; 32-bit pixels in the byte order the
// header gives, channels where its masks say.
inline std::optional<rgbImage> parseXWD(const std::string& d) {
  auto field = [&](int i) -> uint32_t {
    const auto* p = reinterpret_cast<const uint8_t*>(d.data()) + 4 * i;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  };
  if (d.size() < 100 || field(1) != 7 || field(2) != 2 || field(11) != 32) return std::nullopt;
  const uint32_t headerSize = field(0), w = field(4), h = field(5), lsbFirst = field(7) == 0;
  const uint32_t pitch = field(12), ncolors = field(19);
  const uint32_t masks[3] = {field(14), field(15), field(16)};
  const size_t at = headerSize + size_t(ncolors) * 12;
  if (d.size() < at + size_t(pitch) * h) return std::nullopt;
  rgbImage img{int(w), int(h), std::vector<uint8_t>(size_t(w) * h * 3)};
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      const auto* p = reinterpret_cast<const uint8_t*>(d.data()) + at + size_t(y) * pitch + x * 4;
      const uint32_t v = lsbFirst ? (p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24))
                                  : ((uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
      for (int c = 0; c < 3; c++) {
        img.rgb[(size_t(y) * w + x) * 3 + c] = uint8_t((v & masks[c]) >> __builtin_ctz(masks[c]));
      }
    }
  }
  return img;
}

inline rgbImage rgbOf(const tile::Frame& f) {
  rgbImage img{f.W, f.H, std::vector<uint8_t>(size_t(f.W) * f.H * 3)};
  for (size_t i = 0, o = 0; i < f.Pix.size(); i += 4, o += 3) {
    img.rgb[o] = f.Pix[i + 2];
    img.rgb[o + 1] = f.Pix[i + 1];
    img.rgb[o + 2] = f.Pix[i];
  }
  return img;
}

// Pictures 1 to n of a synthetic scene of w by h, as the host paints them.
inline Result<std::vector<rgbImage>> scenePictures(synth::Scene scene, int w, int h, int n) {
  auto src = synth::NewScene(scene, w, h);
  if (!src) return src.error();
  std::vector<rgbImage> out;
  tile::Frame f(w, h);
  for (int i = 0; i < n; i++) {
    if (Error err = (*src)->Grab(f)) return err;
    out.push_back(rgbOf(f));
  }
  return out;
}

}  // namespace vl::e2e
