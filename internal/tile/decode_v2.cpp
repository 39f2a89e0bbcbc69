// The version-2 decoder: copies from the picture as it was, then pixel records on
// every core, every length, rectangle and index checked before anything is written.
#include <libdeflate.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/endian.h"
#include "base/trim.h"
#include "base/perthread.h"
#include "tile/pool.h"
#include "tile/record.h"
#include "tile/v2.h"
#include "tile/v2_internal.h"

namespace vl::tile {

const Error ErrBadCopy("tile: bad copy record");
const Error ErrCopyOverlap("tile: two copies into one tile");
const Error ErrBadRect("tile: record rectangle outside the picture");
const Error ErrBadJPEG("tile: corrupt jpeg data");
const Error ErrBadPacked("tile: bad packed palette payload");
const Error ErrBadPredicted("tile: bad predicted colour payload");

namespace {

constexpr size_t maxTileBytes = TileSize * TileSize * 4;

struct TJFree {
  void operator()(void* h) const { tjDestroy(h); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

struct decScratch {
  std::unique_ptr<void, TJFree> tj{tjInitDecompress()};
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater{libdeflate_alloc_decompressor()};
  uint8_t pix[maxTileBytes + 1];
  uint8_t raw[maxTileBytes + 1];
  uint8_t work[maxTileBytes];
  std::vector<uint8_t> rect;
};

decScratch& decoderScratch() { return PerThread<decScratch>(); }

// Exactly want bytes out of one raw DEFLATE stream into out (room for want + 1,
// so that a stream that is too long is told apart from one of the right length).
Error inflateExact(decScratch& s, std::span<const uint8_t> in, uint8_t* out, size_t want) {
  if (!s.inflater) return Error("tile: out of memory for the decompressor");
  size_t got = 0;
  const libdeflate_result r = libdeflate_deflate_decompress(s.inflater.get(), in.data(), in.size(), out, want + 1, &got);
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return ErrRawSize;
  if (r != LIBDEFLATE_SUCCESS) return ErrBadDeflate;
  if (got != want) return ErrRawSize;
  return {};
}

// One single-tile record of w by h pixels into s.pix.
Error decodeSingle(decScratch& s, uint8_t kind, std::span<const uint8_t> p, int w, int h) {
  const size_t n = static_cast<size_t>(w) * h;
  switch (kind) {
    case KindSolid:
    case KindPalette:
    case KindDeflate:
      return decodeTile(kind, p, n * 4, s.pix);
    case KindPacked: {
      if (p.empty()) return ErrBadPacked;
      const int colours = p[0] + 1;
      if (colours < 2 || p.size() < 1 + 4 * static_cast<size_t>(colours)) return ErrBadPacked;
      uint32_t pal[256];
      for (int i = 0; i < colours; i++) pal[i] = loadPixel(p.data() + 1 + 4 * i);
      const size_t packed = packedRowBytes(w, indexBits(colours)) * h;
      if (Error e = inflateExact(s, p.subspan(1 + 4 * static_cast<size_t>(colours)), s.raw, packed)) return e;
      if (!unpackIndices(s.raw, w, h, colours, pal, s.pix)) return ErrPaletteIndex;
      return {};
    }
    case KindPredicted: {
      if (p.empty() || p[0] > 1) return ErrBadPredicted;
      const bool withAlpha = p[0] == 1;
      const size_t head = withAlpha ? 1 : 2;
      if (p.size() < head) return ErrBadPredicted;
      const uint8_t alpha = withAlpha ? 0 : p[1];
      if (Error e = inflateExact(s, p.subspan(head), s.raw, n * (withAlpha ? 4 : 3))) return e;
      unpredictPlanes(s.raw, w, h, withAlpha, alpha, s.pix, s.work);
      return {};
    }
    default:
      return ErrUnknownKind;
  }
}

// One record as the header scan found it.
struct rec {
  size_t pos, n;  // payload
  int tx, ty, tw, th;
  uint8_t kind;
};

}  // namespace

struct DecoderV2::State {
  Frame pic;
  std::vector<uint8_t> lossy;      // per tile
  std::vector<uint8_t> wasLossy;   // per tile, before the update
  size_t lossyCount = 0;
  std::vector<rec> recs;
  std::vector<rec> copies;
  std::vector<int> last;           // per tile: the last pixel record for it
  std::vector<uint8_t> copyMark;   // per tile: destination of a copy
  std::vector<uint8_t> snapshot;   // the copies' source pixels
  // The picture and the snapshot keep their storage across updates and sizes, and
  // give back what a burst of larger ones left (a host that alternates sizes costs
  // no allocation per update).
  Trimmer picTrim, snapTrim;
};

namespace {

struct applyJob final : poolJob {
  DecoderV2::State* st = nullptr;
  std::span<const uint8_t> payload;
  std::atomic<size_t> next{0};
  std::atomic<size_t> bad{SIZE_MAX};
  std::mutex mu;
  Error badErr;

  bool join(int& slot) override {
    if (next.load(std::memory_order_relaxed) >= st->recs.size()) return false;
    slot = 1;
    return true;
  }

  void fail(size_t k, Error e) {
    std::lock_guard lk(mu);
    if (k < bad.load()) {
      bad.store(k);
      badErr = std::move(e);
    }
  }

  // Writes the tiles of r (pixels at src, rw wide) that no later record covers.
  void place(size_t k, const rec& r, const uint8_t* src, size_t srcStride) {
    Frame& f = st->pic;
    const int cols = f.Cols();
    for (int ty = r.ty; ty < r.ty + r.th; ty++) {
      for (int tx = r.tx; tx < r.tx + r.tw; tx++) {
        const int t = ty * cols + tx;
        if (st->last[static_cast<size_t>(t)] != static_cast<int>(k)) continue;
        const Rect tr = f.TileRect(t);
        const int ox = tr.X - r.tx * TileSize, oy = tr.Y - r.ty * TileSize;
        for (int y = 0; y < tr.H; y++) {
          std::memcpy(f.Pix.data() + static_cast<size_t>(tr.Y + y) * f.Stride() + static_cast<size_t>(tr.X) * 4,
                      src + static_cast<size_t>(oy + y) * srcStride + static_cast<size_t>(ox) * 4,
                      static_cast<size_t>(tr.W) * 4);
        }
        st->lossy[static_cast<size_t>(t)] = r.kind == KindJPEG ? 1 : 0;
      }
    }
  }

  void work(int) override {
    decScratch& s = decoderScratch();
    for (;;) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= st->recs.size()) return;
      if (k > bad.load(std::memory_order_relaxed)) continue;
      const rec& r = st->recs[k];
      const std::span<const uint8_t> p = payload.subspan(r.pos, r.n);
      const Rect area = TileSpan(st->pic.W, st->pic.H, r.tx, r.ty, r.tw, r.th);
      if (r.kind == KindJPEG) {
        if (!s.tj) {
          fail(k, Error("tile: out of memory for the decompressor"));
          continue;
        }
        const std::span<const uint8_t> jpg = p.subspan(RectPayloadHead);
        int jw = 0, jh = 0, sub = 0, cs = 0;
        if (tjDecompressHeader3(s.tj.get(), jpg.data(), jpg.size(), &jw, &jh, &sub, &cs) != 0 ||
            jw != area.W || jh != area.H) {
          fail(k, ErrBadJPEG);
          continue;
        }
        const size_t stride = static_cast<size_t>(area.W) * 4;
        s.rect.resize(stride * area.H);
        if (tjDecompress2(s.tj.get(), jpg.data(), jpg.size(), s.rect.data(), area.W, static_cast<int>(stride),
                          area.H, TJPF_BGRA, TJFLAG_FASTDCT) != 0) {
          fail(k, ErrBadJPEG);
          continue;
        }
        // JPEG has no alpha; the pictures this product shares are opaque.
        for (size_t i = 3; i < s.rect.size(); i += 4) s.rect[i] = 255;
        place(k, r, s.rect.data(), stride);
        continue;
      }
      if (Error e = decodeSingle(s, r.kind, p, area.W, area.H)) {
        fail(k, std::move(e));
        continue;
      }
      place(k, r, s.pix, static_cast<size_t>(area.W) * 4);
    }
  }
};

constexpr size_t parallelRecords = 8;

}  // namespace

DecoderV2::DecoderV2() : st_(std::make_unique<State>()) {}
DecoderV2::~DecoderV2() = default;

void DecoderV2::Reset(int w, int h) {
  State& st = *st_;
  st.pic.Reset(w, h);
  st.lossy.assign(static_cast<size_t>(st.pic.Tiles()), 0);
  st.lossyCount = 0;
}

const Frame& DecoderV2::Picture() const { return st_->pic; }
size_t DecoderV2::LossyTiles() const { return st_->lossyCount; }

Error DecoderV2::Apply(std::span<const uint8_t> payload, std::vector<Rect>& rects) {
  State& st = *st_;
  Frame& f = st.pic;
  rects.clear();
  if (!f.Valid() || f.W == 0 || f.H == 0) return ErrFrameSize;
  const int cols = f.Cols(), rows = f.Rows();
  const size_t tiles = static_cast<size_t>(cols) * rows;
  st.recs.clear();
  st.copies.clear();
  st.last.assign(tiles, -1);
  st.copyMark.assign(tiles, 0);

  // Every header first, in order; the first bad one ends the scan, and what came
  // before it is still applied.
  Error headErr;
  size_t pos = 0;
  while (pos < payload.size()) {
    if (st.recs.size() + st.copies.size() >= 2 * tiles) {
      headErr = ErrMoreRecords;
      break;
    }
    recordHeader rh;
    if ((headErr = readRecordHeader(payload, pos, rh))) break;
    const size_t n = rh.n;
    rec r{rh.payload, n, rh.tx, rh.ty, 1, 1, rh.kind};
    if (r.tx >= cols || r.ty >= rows) {
      headErr = ErrIndexRange;
      break;
    }
    const uint8_t* p = payload.data() + rh.payload;
    if (r.kind == KindCopy || r.kind == KindJPEG) {
      if (n < RectPayloadHead || (r.kind == KindCopy && n != CopyPayloadSize)) {
        headErr = r.kind == KindCopy ? ErrBadCopy : ErrBadJPEG;
        break;
      }
      r.tw = LoadLE16(p);
      r.th = LoadLE16(p + 2);
      if (r.tw < 1 || r.th < 1 || r.tx + r.tw > cols || r.ty + r.th > rows) {
        headErr = ErrBadRect;
        break;
      }
    }
    const Rect area = TileSpan(f.W, f.H, r.tx, r.ty, r.tw, r.th);
    if (r.kind == KindCopy) {
      const int sx = LoadLE16(p + 4), sy = LoadLE16(p + 6);
      if (sx + area.W > f.W || sy + area.H > f.H) {
        headErr = ErrBadCopy;
        break;
      }
      bool overlap = false;
      for (int ty = r.ty; ty < r.ty + r.th; ty++) {
        for (int tx = r.tx; tx < r.tx + r.tw; tx++) {
          uint8_t& m = st.copyMark[static_cast<size_t>(ty * cols + tx)];
          overlap |= m != 0;
          m = 1;
        }
      }
      if (overlap) {
        headErr = ErrCopyOverlap;
        break;
      }
      st.copies.push_back(r);
    } else {
      for (int ty = r.ty; ty < r.ty + r.th; ty++) {
        for (int tx = r.tx; tx < r.tx + r.tw; tx++) {
          st.last[static_cast<size_t>(ty * cols + tx)] = static_cast<int>(st.recs.size());
        }
      }
      st.recs.push_back(r);
    }
    rects.push_back(area);
    pos += RecordHeaderSize + n;
  }

  // Copies read the picture as it was: their sources are set aside first (they
  // never overlap one another's destinations, so this is at most one picture),
  // then written.
  if (!st.copies.empty()) st.wasLossy = st.lossy;
  size_t snap = 0;
  for (const rec& c : st.copies) {
    const Rect a = TileSpan(f.W, f.H, c.tx, c.ty, c.tw, c.th);
    snap += static_cast<size_t>(a.W) * a.H * 4;
  }
  if (st.snapshot.size() < snap) st.snapshot.resize(snap);
  size_t at = 0;
  for (const rec& c : st.copies) {
    const Rect a = TileSpan(f.W, f.H, c.tx, c.ty, c.tw, c.th);
    const uint8_t* p = payload.data() + c.pos;
    const Rect src{LoadLE16(p + 4), LoadLE16(p + 6), a.W, a.H};
    extractPixels(f, src, st.snapshot.data() + at);
    at += static_cast<size_t>(a.W) * a.H * 4;
  }
  at = 0;
  for (const rec& c : st.copies) {
    const Rect a = TileSpan(f.W, f.H, c.tx, c.ty, c.tw, c.th);
    const uint8_t* p = payload.data() + c.pos;
    const int sx = LoadLE16(p + 4), sy = LoadLE16(p + 6);
    const size_t row = static_cast<size_t>(a.W) * 4;
    for (int y = 0; y < a.H; y++) {
      std::memcpy(f.Pix.data() + static_cast<size_t>(a.Y + y) * f.Stride() + static_cast<size_t>(a.X) * 4,
                  st.snapshot.data() + at + y * row, row);
    }
    at += row * a.H;
    // A destination is as exact as the tiles its source touched were.
    const int tx0 = sx / TileSize, tx1 = (sx + a.W - 1) / TileSize;
    const int ty0 = sy / TileSize, ty1 = (sy + a.H - 1) / TileSize;
    bool fromLossy = false;
    for (int ty = ty0; ty <= ty1 && !fromLossy; ty++) {
      for (int tx = tx0; tx <= tx1; tx++) fromLossy |= st.wasLossy[static_cast<size_t>(ty * cols + tx)] != 0;
    }
    for (int ty = c.ty; ty < c.ty + c.th; ty++) {
      for (int tx = c.tx; tx < c.tx + c.tw; tx++) st.lossy[static_cast<size_t>(ty * cols + tx)] = fromLossy;
    }
  }

  applyJob j;
  j.st = &st;
  j.payload = payload;
  pool& pl = pool::get();
  if (st.recs.size() >= parallelRecords && pl.workers() > 0) {
    pl.run(j);
  } else {
    j.work(0);
  }
  st.lossyCount = static_cast<size_t>(std::count(st.lossy.begin(), st.lossy.end(), 1));
  TrimAfterUse(st.snapTrim, st.snapshot, snap);
  TrimAfterUse(st.picTrim, f.Pix, f.Pix.size());
  if (j.bad.load() != SIZE_MAX) return j.badErr;
  return headErr;
}

}  // namespace vl::tile
