// The tile decoder: records from the wire back into a frame, checking every length
// and index before it writes.
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/endian.h"
#include "base/perthread.h"
#include "tile/pool.h"
#include "tile/record.h"
#include "tile/tile.h"

namespace vl::tile {
namespace {

constexpr size_t maxTileBytes = TileSize * TileSize * 4;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

struct inflater {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d{libdeflate_alloc_decompressor()};
};

libdeflate_decompressor* decompressor() { return PerThread<inflater>().d.get(); }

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

}  // namespace

// Turns one record's payload into size bytes of tile pixels at out, which has room
// for maxTileBytes + 1.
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

namespace {

// Where one record sits and what it covers, found by the header scan.
struct record {
  size_t pos;  // of its payload
  size_t n;    // payload bytes
  int tile;    // its tile index
  uint8_t kind;
};

// Buffers one thread reuses from call to call.
struct decodeScratch {
  std::vector<record> recs;
  std::vector<int> last;  // per tile: the last record for it in this payload
};

decodeScratch& scratch() { return PerThread<decodeScratch>(); }

// Decoding the scanned records of one payload, on however many threads join.
// Records are claimed in order; a record is written into the frame only when no
// later record of this payload covers the same tile, so threads never write the
// same pixels and the last record wins as it would in order.
struct decodeJob final : poolJob {
  Frame* frame = nullptr;
  std::span<const uint8_t> payload;
  const record* recs = nullptr;
  size_t count = 0;
  const int* last = nullptr;
  std::atomic<size_t> next{0};
  // The first record (in order) that failed, and its error.
  std::atomic<size_t> bad{SIZE_MAX};
  std::mutex mu;
  Error badErr;  // guarded by mu

  bool join(int& slot) override {
    if (next.load(std::memory_order_relaxed) >= count) return false;
    slot = 1;
    return true;
  }

  void work(int) override {
    uint8_t block[maxTileBytes + 1];
    for (;;) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= count) return;
      // A record after a bad one can no longer change the outcome.
      if (k > bad.load(std::memory_order_relaxed)) continue;
      const record& r = recs[k];
      if (Error err = decodeOne(r, block, last[r.tile] == static_cast<int>(k))) {
        std::lock_guard lk(mu);
        if (k < bad.load(std::memory_order_relaxed)) {
          bad.store(k, std::memory_order_relaxed);
          badErr = err;
        }
      }
    }
  }

  // Decodes record r into block and, when write, copies it into the frame.
  Error decodeOne(const record& r, uint8_t* block, bool write) const {
    const int cols = frame->Cols();
    const int x = (r.tile % cols) * TileSize, y = (r.tile / cols) * TileSize;
    const int tw = std::min(frame->W - x, TileSize), th = std::min(frame->H - y, TileSize);
    const size_t rowBytes = static_cast<size_t>(tw) * 4;
    const size_t size = rowBytes * th;
    if (Error err = decodeTile(r.kind, payload.subspan(r.pos, r.n), size, block)) return err;
    if (!write) return {};
    const size_t stride = frame->Stride();
    uint8_t* dst = frame->Pix.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
    for (int row = 0; row < th; row++) std::memcpy(dst + row * stride, block + row * rowBytes, rowBytes);
    return {};
  }
};

// Below this many records the hand-over to other threads costs more than it saves.
constexpr size_t parallelRecords = 8;

}  // namespace

Error Decode(Frame& frame, std::span<const uint8_t> payload, std::vector<Rect>& rects) {
  rects.clear();
  if (!frame.Valid()) return ErrFrameSize;
  const int cols = frame.Cols(), rows = frame.Rows();
  const size_t tiles = static_cast<size_t>(cols) * rows;

  // Every record's header, checked in order; the first bad header ends the scan.
  decodeScratch& sc = scratch();
  sc.recs.clear();
  if (sc.last.size() < tiles) sc.last.resize(tiles);
  Error headErr;
  size_t pos = 0;
  while (pos < payload.size()) {
    if (sc.recs.size() == tiles) {
      headErr = ErrMoreRecords;
      break;
    }
    recordHeader rh;
    if ((headErr = readRecordHeader(payload, pos, rh))) break;
    const int tx = rh.tx, ty = rh.ty;
    const size_t n = rh.n;
    if (tx >= cols || ty >= rows) {
      headErr = ErrIndexRange;
      break;
    }
    const int tile = ty * cols + tx;
    sc.last[tile] = static_cast<int>(sc.recs.size());
    sc.recs.push_back(record{rh.payload, n, tile, rh.kind});
    const int x = tx * TileSize, y = ty * TileSize;
    rects.push_back(Rect{x, y, std::min(frame.W - x, TileSize), std::min(frame.H - y, TileSize)});
    pos += RecordHeaderSize + n;
  }

  // The records' payloads, on every core when there are enough of them.
  decodeJob j;
  j.frame = &frame;
  j.payload = payload;
  j.recs = sc.recs.data();
  j.count = sc.recs.size();
  j.last = sc.last.data();
  pool& p = pool::get();
  if (j.count >= parallelRecords && p.workers() > 0) {
    p.run(j);
  } else {
    j.work(0);
  }

  const size_t bad = j.bad.load();
  if (bad == SIZE_MAX) return headErr;
  // A record before the bad one may have been left to a later record for its tile
  // that now sits behind the failure; write the records before the bad one again,
  // in order, so all of them are in the frame.
  uint8_t block[maxTileBytes + 1];
  for (size_t k = 0; k < bad; k++) (void)j.decodeOne(sc.recs[k], block, true);
  return j.badErr;
}

Result<std::vector<Rect>> Decode(Frame& frame, std::span<const uint8_t> payload) {
  std::vector<Rect> rects;
  if (Error err = Decode(frame, payload, rects)) return err;
  return rects;
}

}  // namespace vl::tile
