// Decode: the viewer's decoder of the tile records of a picture update. The first
// two bytes choose a small picture (1..256 by 1..256 pixels, so narrow and low edge
// tiles occur); the rest is the payload.
//
// Beyond not crashing: a successful decode reports each record's tile area, writes
// no pixel outside those areas, and the decoded tiles survive Encode and Decode again.
#include <algorithm>
#include <cstring>

#include "fuzz_util.h"
#include "tile/tile.h"

using namespace vl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int w = 1 + data[0], h = 1 + data[1];
  std::span<const uint8_t> payload(data + 2, size - 2);

  tile::Frame f(w, h);
  std::vector<tile::Rect> rects;
  Error err = tile::Decode(f, payload, rects);
  if (err) {
    if (err.message().rfind("tile: ", 0) != 0) fuzz::Fail("error outside the module:", err.message());
    return 0;
  }
  if (rects.size() > static_cast<size_t>(f.Tiles())) fuzz::Fail("more rectangles than tiles");

  std::vector<uint8_t> covered(static_cast<size_t>(w) * h, 0);
  std::vector<int> idxs;
  for (const tile::Rect& r : rects) {
    if (r.X % tile::TileSize != 0 || r.Y % tile::TileSize != 0 || r.X >= w || r.Y >= h) {
      fuzz::Fail("rectangle is not a tile");
    }
    const int i = (r.Y / tile::TileSize) * f.Cols() + r.X / tile::TileSize;
    if (!(r == f.TileRect(i))) fuzz::Fail("rectangle is not its tile's area");
    idxs.push_back(i);
    for (int y = r.Y; y < r.Y + r.H; ++y) {
      std::fill_n(covered.begin() + static_cast<size_t>(y) * w + r.X, r.W, 1);
    }
  }
  for (size_t p = 0; p < covered.size(); ++p) {
    if (!covered[p] && std::memcmp(&f.Pix[p * 4], "\0\0\0\0", 4) != 0) {
      fuzz::Fail("pixel written outside the records' tiles");
    }
  }

  std::sort(idxs.begin(), idxs.end());
  idxs.erase(std::unique(idxs.begin(), idxs.end()), idxs.end());
  Result<std::vector<uint8_t>> enc = tile::Encode(f, idxs);
  if (!enc) fuzz::Fail("encode failed:", enc.error().message());
  tile::Frame g(w, h);
  Result<std::vector<tile::Rect>> again = tile::Decode(g, *enc);
  if (!again) fuzz::Fail("re-encoded payload does not decode:", again.error().message());
  if (again->size() != idxs.size()) fuzz::Fail("re-encoded payload has other records");
  if (g.Pix != f.Pix) fuzz::Fail("round trip differs");
  return 0;
}
