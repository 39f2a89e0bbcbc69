// The version-2 encoder: copies, lossless tiles as packed palettes or predicted
// colour planes behind DEFLATE, and lossy rectangles as JPEG, all on every core.
#include <isa-l/igzip_lib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/endian.h"
#include "base/perthread.h"
#include "tile/pool.h"
#include "tile/v2.h"
#include "tile/v2_internal.h"

namespace vl::tile {

Rect TileSpan(int w, int h, int tx, int ty, int tw, int th) {
  const int x = tx * TileSize, y = ty * TileSize;
  return Rect{x, y, std::min(w - x, tw * TileSize), std::min(h - y, th * TileSize)};
}

namespace {

// A tile whose colours fit a small palette is text, lines or flat areas: lossless
// costs little there and JPEG would blur its edges, so it stays exact even while
// it moves.
constexpr int lossyMinColours = 24;

// A tile in which more than one neighbouring pair of pixels in this many jumps by
// more than hardStep in some colour has hard edges that JPEG smears when it
// subsamples the colour planes and rings around: a thin line across a
// photograph, a colour that wraps around. Such a tile stays exact. In the
// synthetic video picture these few tiles (a tenth) carried 95% of the error at
// every JPEG quality; sent exact they cost about 125 KiB of a picture's 155 and
// lift it from 24 to 36 dB, where JPEG images of their own with every colour
// sample kept cost more and reached only 32 dB.
constexpr int hardShare = 50;
constexpr int hardStep = 96;

bool hardEdges(const uint8_t* pix, int w, int h) {
  int pairs = 0, jumps = 0;
  for (int y = 0; y < h; y += 2) {
    const uint8_t* row = pix + static_cast<size_t>(y) * w * 4;
    for (int x = 1; x < w; x++) {
      const uint8_t* p = row + 4 * x;
      pairs++;
      for (int c = 0; c < 3; c++) {
        if (std::abs(p[c] - p[c - 4]) > hardStep) {
          jumps++;
          break;
        }
      }
    }
  }
  return jumps * hardShare > pairs;
}

// Lossy rectangles are at most this many tile rows high, so that a picture in
// motion splits into enough JPEG images for every core, and each image's header
// (about 600 bytes) is shared by many tiles.
constexpr int jpegMaxRows = 4;

// After packing or prediction, ISA-L's level 1 wrote fewer bytes than zstd's
// level 1 on text, documents and interfaces (docscroll 44.7 against 49.2 KiB, a
// PDF page 65.4 against 65.8) and at most 7% more on photographs and video, in
// less time (video 10.6 against 15.5 ms on one core; libdeflate's level 1 took
// 22 ms): the stream is raw DEFLATE, which every viewer already inflates.
constexpr uint32_t deflateLevel = 1;
constexpr size_t levelBufBytes = ISAL_DEF_LVL1_SMALL;

struct TJFree {
  void operator()(void* h) const { tjDestroy(h); }
};

// What one thread needs for the tiles it encodes, kept between calls.
struct encScratch {
  isal_zstream zs;
  std::unique_ptr<uint8_t[]> levelBuf{new uint8_t[levelBufBytes]};
  std::unique_ptr<void, TJFree> tj{tjInitCompress()};
  uint8_t pix[TileSize * TileSize * 4];
  uint8_t planes[TileSize * TileSize * 4];
  uint32_t pal[256];
  uint8_t idx[TileSize * TileSize];
  std::vector<uint8_t> jpeg;
};

encScratch& encoderScratch() { return PerThread<encScratch>(); }

// One unit of work: a tile, or a rectangle of tiles that goes out as one JPEG.
struct item {
  int tile = -1;  // or -1 for a rectangle
  int tx = 0, ty = 0, tw = 0, th = 0;
};

// Where an item's record landed: in which thread's arena, from where, how long.
struct placed {
  int slot = 0;
  size_t off = 0, len = 0;
  bool lossy = false;
};

void putHeader(std::vector<uint8_t>& out, int tx, int ty, uint8_t kind, size_t n) {
  uint8_t h[RecordHeaderSize];
  StoreLE16(h, static_cast<uint16_t>(tx));
  StoreLE16(h + 2, static_cast<uint16_t>(ty));
  h[4] = kind;
  StoreLE32(h + 5, static_cast<uint32_t>(n));
  out.insert(out.end(), h, h + RecordHeaderSize);
}

// Appends one raw DEFLATE stream of src to out; false when the compressor fails.
bool putDeflate(encScratch& s, std::vector<uint8_t>& out, const uint8_t* src, size_t n) {
  const size_t at = out.size();
  // Room for stored blocks, the most a stream of this input can take.
  const size_t cap = n + 5 * (n / 65535 + 1) + 64;
  out.resize(at + cap);
  isal_deflate_stateless_init(&s.zs);
  s.zs.level = deflateLevel;
  s.zs.level_buf = s.levelBuf.get();
  s.zs.level_buf_size = static_cast<uint32_t>(levelBufBytes);
  s.zs.next_in = const_cast<uint8_t*>(src);
  s.zs.avail_in = static_cast<uint32_t>(n);
  s.zs.next_out = out.data() + at;
  s.zs.avail_out = static_cast<uint32_t>(cap);
  s.zs.end_of_stream = 1;
  s.zs.flush = NO_FLUSH;
  if (isal_deflate_stateless(&s.zs) != COMP_OK || s.zs.avail_in != 0) {
    out.resize(at);
    return false;
  }
  out.resize(at + s.zs.total_out);
  return true;
}

// Counts the distinct colours of the n pixels in s.pix up to limit, filling s.pal
// and s.idx; returns limit + 1 once there are more.
int paletteOf(encScratch& s, size_t n, int limit) {
  // A small open-addressed table keyed by colour: tiles of text have a handful of
  // colours, so most pixels find theirs in the first probe.
  uint32_t keys[512];
  int16_t slot[512];
  std::memset(slot, -1, sizeof slot);
  int count = 0;
  uint32_t last = 0;
  int lastIdx = -1;
  for (size_t i = 0; i < n; i++) {
    const uint32_t v = loadPixel(s.pix + 4 * i);
    if (lastIdx >= 0 && v == last) {
      s.idx[i] = static_cast<uint8_t>(lastIdx);
      continue;
    }
    uint32_t h = (v * 0x9e3779b1u) >> 23;
    for (;;) {
      if (slot[h] < 0) {
        if (count == limit) return limit + 1;
        keys[h] = v;
        slot[h] = static_cast<int16_t>(count);
        s.pal[count++] = v;
        break;
      }
      if (keys[h] == v) break;
      h = (h + 1) & 511;
    }
    last = v;
    lastIdx = slot[h];
    s.idx[i] = static_cast<uint8_t>(lastIdx);
  }
  return count;
}

// The tile's record: solid, packed palette or predicted colour planes.
bool encodeExact(encScratch& s, std::vector<uint8_t>& out, int tx, int ty, int tw, int th, int colours) {
  const size_t n = static_cast<size_t>(tw) * th;
  if (colours == 1) {
    putHeader(out, tx, ty, KindSolid, 4);
    uint8_t c[4];
    storePixel(c, s.pal[0]);
    out.insert(out.end(), c, c + 4);
    return true;
  }
  const size_t at = out.size();
  putHeader(out, tx, ty, 0, 0);
  if (colours <= 256) {
    out.push_back(static_cast<uint8_t>(colours - 1));
    for (int i = 0; i < colours; i++) {
      uint8_t c[4];
      storePixel(c, s.pal[i]);
      out.insert(out.end(), c, c + 4);
    }
    const size_t packed = packIndices(s.idx, tw, th, colours, s.planes);
    if (!putDeflate(s, out, s.planes, packed)) return false;
    out[at + 4] = KindPacked;
  } else {
    const bool alphaPlane = !constantAlpha(s.pix, n);
    out.push_back(alphaPlane ? 1 : 0);
    if (!alphaPlane) out.push_back(s.pix[3]);
    const size_t bytes = predictPlanes(s.pix, tw, th, alphaPlane, s.planes);
    if (!putDeflate(s, out, s.planes, bytes)) return false;
    out[at + 4] = KindPredicted;
  }
  StoreLE32(out.data() + at + 5, static_cast<uint32_t>(out.size() - at - RecordHeaderSize));
  return true;
}

bool encodeJPEG(encScratch& s, std::vector<uint8_t>& out, const Frame& f, const item& it, int quality) {
  const Rect r = TileSpan(f.W, f.H, it.tx, it.ty, it.tw, it.th);
  const int samp = TJSAMP_420;
  const unsigned long cap = tjBufSize(r.W, r.H, samp);
  if (s.jpeg.size() < cap) s.jpeg.resize(cap);
  unsigned char* dst = s.jpeg.data();
  unsigned long size = cap;
  const uint8_t* src = f.Pix.data() + static_cast<size_t>(r.Y) * f.Stride() + static_cast<size_t>(r.X) * 4;
  if (tjCompress2(s.tj.get(), src, r.W, static_cast<int>(f.Stride()), r.H, TJPF_BGRX, &dst, &size,
                  samp, quality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0) {
    return false;
  }
  putHeader(out, it.tx, it.ty, KindJPEG, RectPayloadHead + size);
  uint8_t head[RectPayloadHead];
  StoreLE16(head, static_cast<uint16_t>(it.tw));
  StoreLE16(head + 2, static_cast<uint16_t>(it.th));
  out.insert(out.end(), head, head + RectPayloadHead);
  out.insert(out.end(), dst, dst + size);
  return true;
}

}  // namespace

struct EncoderV2::State {
  std::vector<item> items;
  std::vector<placed> where;
  std::vector<std::vector<uint8_t>> arenas;  // per pool slot
  std::vector<uint8_t> out;
  std::vector<int> sentLossy;
  std::vector<int> rectTiles;  // lossy candidates that went to rectangles
  std::vector<uint8_t> jpegMark;  // per tile: joins a JPEG rectangle
};

namespace {

struct encodeJob final : poolJob {
  const Frame* frame = nullptr;
  const item* items = nullptr;
  size_t count = 0;
  placed* where = nullptr;
  std::vector<std::vector<uint8_t>>* arenas = nullptr;
  int quality = 0;
  int slots = 1;
  int nextSlot = 1;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};

  bool join(int& slot) override {
    if (next.load(std::memory_order_relaxed) >= count || nextSlot >= slots) return false;
    slot = nextSlot++;
    return true;
  }

  void work(int slot) override {
    encScratch& s = encoderScratch();
    std::vector<uint8_t>& arena = (*arenas)[static_cast<size_t>(slot)];
    for (;;) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= count) return;
      const item& it = items[k];
      const size_t at = arena.size();
      bool ok;
      bool lossy = false;
      if (it.tile < 0) {
        ok = encodeJPEG(s, arena, *frame, it, quality);
        lossy = true;
      } else {
        const int cols = frame->Cols();
        const int tx = it.tile % cols, ty = it.tile / cols;
        const Rect r = frame->TileRect(it.tile);
        extractPixels(*frame, r, s.pix);
        const int colours = paletteOf(s, static_cast<size_t>(r.W) * r.H, 256);
        ok = encodeExact(s, arena, tx, ty, r.W, r.H, colours);
      }
      if (!s.tj) ok = false;
      if (!ok) failed.store(true);
      where[k] = placed{slot, at, arena.size() - at, lossy};
    }
  }
};

}  // namespace

EncoderV2::EncoderV2() : st_(std::make_unique<State>()) {}
EncoderV2::~EncoderV2() = default;

Result<EncoderV2::Output> EncoderV2::Encode(size_t headroom, const Frame& frame, const Input& in) {
  if (!frame.Valid()) return ErrFrameSize;
  State& st = *st_;
  const int cols = frame.Cols();
  const size_t tiles = static_cast<size_t>(frame.Tiles());
  st.items.clear();
  st.sentLossy.clear();

  // Lossy candidates with few colours stay exact; the rest join rectangles.
  st.jpegMark.assign(tiles, 0);
  if (!in.lossy.empty() && in.quality > 0) {
    encScratch& s = encoderScratch();
    for (int i : in.lossy) {
      const Rect r = frame.TileRect(i);
      extractPixels(frame, r, s.pix);
      if (paletteOf(s, static_cast<size_t>(r.W) * r.H, lossyMinColours) > lossyMinColours &&
          (in.hardEdgesLossy || !hardEdges(s.pix, r.W, r.H))) {
        st.jpegMark[static_cast<size_t>(i)] = 1;
      }
    }
  }

  // Rectangles of marked tiles: runs along a tile row, stacked while the run below
  // spans the same columns, up to jpegMaxRows rows. A tile joins a rectangle once
  // (its mark becomes 2).
  const int rows = frame.Rows();
  for (int ty = 0; ty < rows; ty++) {
    for (int tx = 0; tx < cols;) {
      const uint8_t m = st.jpegMark[static_cast<size_t>(ty * cols + tx)];
      if (m != 1) {
        tx++;
        continue;
      }
      int tw = 1;
      while (tx + tw < cols && st.jpegMark[static_cast<size_t>(ty * cols + tx + tw)] == m) tw++;
      int th = 1;
      while (th < jpegMaxRows && ty + th < rows) {
        const size_t below = static_cast<size_t>((ty + th) * cols);
        bool same = true;
        for (int x = tx; x < tx + tw && same; x++) same = st.jpegMark[below + x] == m;
        const bool wider = (tx > 0 && st.jpegMark[below + tx - 1] == m) ||
                           (tx + tw < cols && st.jpegMark[below + tx + tw] == m);
        if (!same || wider) break;
        th++;
      }
      for (int y = ty; y < ty + th; y++) {
        for (int x = tx; x < tx + tw; x++) {
          st.jpegMark[static_cast<size_t>(y * cols + x)] = 2;
          st.sentLossy.push_back(y * cols + x);
        }
      }
      st.items.push_back(item{-1, tx, ty, tw, th});
      tx += tw;
    }
  }
  std::sort(st.sentLossy.begin(), st.sentLossy.end());
  for (int i : in.exact) st.items.push_back(item{i, 0, 0, 0, 0});
  for (int i : in.lossy) {
    if (st.jpegMark[static_cast<size_t>(i)] != 2) st.items.push_back(item{i, 0, 0, 0, 0});
  }

  pool& p = pool::get();
  const int slots = p.workers() + 1;
  if (st.arenas.size() < static_cast<size_t>(slots)) st.arenas.resize(static_cast<size_t>(slots));
  for (auto& a : st.arenas) a.clear();
  st.where.assign(st.items.size(), placed{});

  encodeJob j;
  j.frame = &frame;
  j.items = st.items.data();
  j.count = st.items.size();
  j.where = st.where.data();
  j.arenas = &st.arenas;
  j.quality = std::clamp(in.quality, 1, 100);
  j.slots = slots;
  if (j.count >= 4 && slots > 1) {
    p.run(j);
  } else {
    j.work(0);
  }
  if (j.failed.load()) return ErrCompress;

  size_t total = headroom + in.copies.size() * (RecordHeaderSize + CopyPayloadSize);
  for (const placed& w : st.where) total += w.len;
  st.out.resize(total);
  uint8_t* o = st.out.data() + headroom;
  for (const Copy& c : in.copies) {
    StoreLE16(o, static_cast<uint16_t>(c.TX));
    StoreLE16(o + 2, static_cast<uint16_t>(c.TY));
    o[4] = KindCopy;
    StoreLE32(o + 5, CopyPayloadSize);
    StoreLE16(o + 9, static_cast<uint16_t>(c.TW));
    StoreLE16(o + 11, static_cast<uint16_t>(c.TH));
    StoreLE16(o + 13, static_cast<uint16_t>(c.SX));
    StoreLE16(o + 15, static_cast<uint16_t>(c.SY));
    o += RecordHeaderSize + CopyPayloadSize;
  }
  for (const placed& w : st.where) {
    std::memcpy(o, st.arenas[static_cast<size_t>(w.slot)].data() + w.off, w.len);
    o += w.len;
  }
  return Output{std::span<uint8_t>(st.out.data(), st.out.size()), st.sentLossy};
}

}  // namespace vl::tile
