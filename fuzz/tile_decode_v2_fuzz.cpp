// DecoderV2: the viewer's decoder of version-2 picture updates (copies, JPEG
// rectangles, packed palettes, predicted colour planes, and version 1's kinds). The
// first two bytes choose a small picture (1..256 by 1..256 pixels); the rest is
// the update, applied twice so that copies read a picture that is not blank.
//
// Beyond not crashing: a successful update reports areas inside the picture,
// writes no pixel outside them, counts no more lossy tiles than there are, and the
// picture survives an exact version-2 encoding and decoding.
#include <algorithm>
#include <cstring>

#include "fuzz_util.h"
#include "tile/v2.h"

using namespace vl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int w = 1 + data[0], h = 1 + data[1];
  std::span<const uint8_t> payload(data + 2, size - 2);

  tile::DecoderV2 d;
  d.Reset(w, h);
  std::vector<tile::Rect> rects;
  for (int pass = 0; pass < 2; pass++) {
    const std::vector<uint8_t> before = d.Picture().Pix;
    Error err = d.Apply(payload, rects);
    if (err) {
      if (err.message().rfind("tile: ", 0) != 0) fuzz::Fail("error outside the module:", err.message());
      return 0;
    }
    const tile::Frame& f = d.Picture();
    if (d.LossyTiles() > static_cast<size_t>(f.Tiles())) fuzz::Fail("more lossy tiles than tiles");
    std::vector<uint8_t> covered(static_cast<size_t>(w) * h, 0);
    for (const tile::Rect& r : rects) {
      if (r.X < 0 || r.Y < 0 || r.W < 1 || r.H < 1 || r.X + r.W > w || r.Y + r.H > h) {
        fuzz::Fail("area outside the picture");
      }
      for (int y = r.Y; y < r.Y + r.H; ++y) std::fill_n(covered.begin() + static_cast<size_t>(y) * w + r.X, r.W, 1);
    }
    for (size_t p = 0; p < covered.size(); ++p) {
      if (!covered[p] && std::memcmp(&f.Pix[p * 4], &before[p * 4], 4) != 0) {
        fuzz::Fail("pixel written outside the records' areas");
      }
    }
  }

  const tile::Frame& f = d.Picture();
  std::vector<int> all(static_cast<size_t>(f.Tiles()));
  for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<int>(i);
  tile::EncoderV2 e;
  Result<tile::EncoderV2::Output> out = e.Encode(0, f, {.exact = all});
  if (!out) fuzz::Fail("encode failed:", out.error().message());
  tile::DecoderV2 g;
  g.Reset(w, h);
  if (Error err = g.Apply(out->block, rects)) fuzz::Fail("re-encoded update does not decode:", err.message());
  if (g.Picture().Pix != f.Pix) fuzz::Fail("round trip differs");
  if (g.LossyTiles() != 0) fuzz::Fail("exact tiles counted lossy");
  return 0;
}
