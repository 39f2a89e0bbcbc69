// The tile decoder: records from the wire back into a frame, checking every length
// and index before it writes.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tile/tile.h"

namespace vl::tile {
namespace {

constexpr size_t kMaxTileBytes = TileSize * TileSize * 4;

uint32_t get16(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }

uint32_t get32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

// Fills out (size bytes, a multiple of 4) with one 4-byte colour.
void fill4(uint8_t* out, size_t size, const uint8_t* colour) {
  uint32_t v;
  std::memcpy(&v, colour, 4);
  for (size_t i = 0; i < size; i += 4) std::memcpy(out + i, &v, 4);
}

Error decodePalette(std::span<const uint8_t> p, size_t size, uint8_t* out) {
  if (p.empty()) return ErrBadPalette;
  const size_t entries = static_cast<size_t>(p[0]) + 1;
  if (p.size() < 1 + 4 * entries || (p.size() - 1 - 4 * entries) % 2 != 0) return ErrBadPalette;
  const uint8_t* pal = p.data() + 1;
  size_t got = 0;
  for (size_t r = 1 + 4 * entries; r < p.size(); r += 2) {
    const size_t len = static_cast<size_t>(p[r]) + 1;
    const size_t i = p[r + 1];
    if (i >= entries) return ErrPaletteIndex;
    if (got + 4 * len > size) return ErrPaletteOverrun;
    fill4(out + got, 4 * len, pal + 4 * i);
    got += 4 * len;
  }
  if (got != size) return ErrPaletteSize;
  return {};
}

// Turns one record's payload into size bytes of tile pixels at out, which has room
// for kMaxTileBytes + 1.
Error decodeTile(uint8_t kind, std::span<const uint8_t> p, size_t size, uint8_t* out) {
  switch (kind) {
    case KindSolid:
      if (p.size() != 4) return ErrBadSolid;
      fill4(out, size, p.data());
      return {};
    case KindPalette:
      return decodePalette(p, size, out);
    case KindDeflate: {
      libdeflate_decompressor* d = decompressor();
      if (!d) return Error("tile: out of memory for the decompressor");
      // Room for one byte more than the tile, so a stream that is too long is told
      // apart from one of the right length.
      size_t got = 0;
      const libdeflate_result r = libdeflate_deflate_decompress(d, p.data(), p.size(), out, size + 1, &got);
      if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return ErrRawSize;
      if (r != LIBDEFLATE_SUCCESS) return ErrBadDeflate;
      if (got != size) return ErrRawSize;
      return {};
    }
    default:
      return ErrUnknownKind;
  }
}

}  // namespace

Error Decode(Frame& frame, std::span<const uint8_t> payload, std::vector<Rect>& rects) {
  rects.clear();
  if (!frame.Valid()) return ErrFrameSize;
  const int cols = frame.Cols(), rows = frame.Rows();
  const size_t tiles = static_cast<size_t>(cols) * rows;
  const size_t stride = frame.Stride();
  uint8_t block[kMaxTileBytes + 1];
  size_t pos = 0, count = 0;
  while (pos < payload.size()) {
    if (count == tiles) return ErrMoreRecords;
    const size_t left = payload.size() - pos;
    if (left < RecordHeaderSize) return ErrTruncatedHeader;
    const uint8_t* h = payload.data() + pos;
    const size_t n = get32(h + 5);
    if (n > left - RecordHeaderSize) return ErrTruncatedPayload;
    const int tx = static_cast<int>(get16(h));
    if (tx >= cols) return ErrIndexRange;
    const int ty = static_cast<int>(get16(h + 2));
    if (ty >= rows) return ErrIndexRange;
    const int x = tx * TileSize, y = ty * TileSize;
    const int tw = std::min(frame.W - x, TileSize), th = std::min(frame.H - y, TileSize);
    const size_t rowBytes = static_cast<size_t>(tw) * 4;
    const size_t size = rowBytes * th;
    if (Error err = decodeTile(h[4], payload.subspan(pos + RecordHeaderSize, n), size, block)) return err;
    uint8_t* dst = frame.Pix.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
    for (int r = 0; r < th; r++) std::memcpy(dst + r * stride, block + r * rowBytes, rowBytes);
    rects.push_back(Rect{x, y, tw, th});
    pos += RecordHeaderSize + n;
    count++;
  }
  return {};
}

Result<std::vector<Rect>> Decode(Frame& frame, std::span<const uint8_t> payload) {
  std::vector<Rect> rects;
  if (Error err = Decode(frame, payload, rects)) return err;
  return rects;
}

}  // namespace vl::tile
