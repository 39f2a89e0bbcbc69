// The tile encoder, which runs on every core through the shared worker pool.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>

#include "base/endian.h"
#include "base/perthread.h"
#include "tile/pool.h"
#include "tile/tile.h"

namespace vl::tile {
namespace {

constexpr size_t maxTileBytes = TileSize * TileSize * 4;
constexpr size_t maxTilePixels = TileSize * TileSize;
constexpr uint32_t slots = 1024;  // colour lookup table: at most 256 of them used

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The compressor behind each effort. On the video picture, the one whose tiles
// reach the compressor (no other synthetic picture compresses a tile), one core
// at 1920x1080: ISA-L level 0 21 ms and 3.80 MB, level 1 26 ms and 3.02 MB,
// level 2 26 ms and 2.99 MB; libdeflate level 1 42 ms and 2.91 MB, the fewest
// bytes of all (its higher levels write more on this picture and take 2-3 times
// as long). ISA-L's level 3 writes more than its level 2 here.
constexpr uint32_t isalLevel[] = {0, 1, 2};
constexpr int densestLevel = 1;  // libdeflate's
static_assert(std::size(isalLevel) + 1 == Efforts);

// ISA-L's levels above 0 keep their hash and their tokens in a buffer of the
// caller's; this size holds the tokens of a whole tile at either level.
constexpr size_t levelBufBytes = ISAL_DEF_LVL2_SMALL > ISAL_DEF_LVL1_SMALL ? ISAL_DEF_LVL2_SMALL
                                                                          : ISAL_DEF_LVL1_SMALL;

// Room for one raw DEFLATE stream of a full tile. Output that would not fit this
// falls back to stored blocks, which need the input plus 5 bytes per block of up
// to 64 KiB; the rest is room to spare.
constexpr size_t maxDeflateBytes = maxTileBytes + 1024;

// Worst-case size of one record: header plus the larger of a raw DEFLATE stream
// of a full tile and any palette payload (which is always below the raw size).
constexpr size_t maxRecordBytes() { return RecordHeaderSize + maxDeflateBytes; }

// What one thread needs to encode tiles: the compressor's stream, made once with
// the thread's scratch and reused for every tile, and room for one tile's pixels,
// colour indices and colour lookup.
struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct Scratch {
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  isal_zstream zs;  // about 80 KiB of history and hash, level 0's whole state
  // Made on first use at an effort that needs them, so that a session that never
  // leaves the fastest effort does not carry them.
  std::unique_ptr<uint8_t[]> levelBuf;
  std::unique_ptr<libdeflate_compressor, CompressorFree> densest;
  uint8_t block[maxTileBytes];
  uint16_t runLen[maxTilePixels];  // stretches of one colour: length - 1
  uint8_t runIdx[maxTilePixels];   // and palette index
  uint32_t pal[256];
  uint32_t keys[slots];
  uint32_t stamp[slots] = {};  // a slot is in use when its stamp equals gen
  uint8_t slotIdx[slots];
  uint32_t gen = 0;
};

// Records are written into chunks of one stock shared by the threads of an Encode
// call, so the memory kept follows the payload, not every thread's largest share of
// one: how the tiles fall to the threads changes from call to call, and a thread
// that once took most of a big picture would otherwise keep room for all of it.
// Chunks go back to the stock at the end of each call and are kept for the next.
constexpr size_t chunkBytes = size_t{1} << 20;
static_assert(chunkBytes >= 16 * maxRecordBytes(), "a chunk holds many records");

class ChunkStock {
 public:
  uint8_t* take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) {
      all_.push_back(std::make_unique_for_overwrite<uint8_t[]>(chunkBytes));
      return all_.back().get();
    }
    uint8_t* c = free_.back();
    free_.pop_back();
    return c;
  }
  void giveBack(std::vector<uint8_t*>& chunks) {
    std::lock_guard lk(mu_);
    free_.insert(free_.end(), chunks.begin(), chunks.end());
    chunks.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> all_;
  std::vector<uint8_t*> free_;
};

// The chunks one thread appends records to during one Encode.
struct Arena {
  ChunkStock* stock = nullptr;
  std::vector<uint8_t*> chunks;  // taken during this call, the last one being filled
  size_t used = 0;               // bytes of the last chunk
  uint8_t* room(size_t n) {
    if (chunks.empty() || used + n > chunkBytes) {
      chunks.push_back(stock->take());
      used = 0;
    }
    return chunks.back() + used;
  }
};

// Where tile k's record ended up; len 0 marks a tile whose compression failed.
struct Loc {
  uint32_t len = 0;
  const uint8_t* at = nullptr;
};

// Compresses the tile block as one closed raw DEFLATE stream; 0 on failure.
size_t encodeRaw(Scratch& s, Effort effort, size_t size, uint8_t* out, size_t avail) {
  if (effort == Effort::Densest) {
    if (!s.densest) s.densest.reset(libdeflate_alloc_compressor(densestLevel));
    if (!s.densest) return 0;
    return libdeflate_deflate_compress(s.densest.get(), s.block, size, out, avail);
  }
  isal_zstream& zs = s.zs;
  isal_deflate_stateless_init(&zs);
  zs.gzip_flag = IGZIP_DEFLATE;  // no wrapper
  zs.level = isalLevel[static_cast<size_t>(effort)];
  if (zs.level > 0) {
    if (!s.levelBuf) s.levelBuf = std::make_unique_for_overwrite<uint8_t[]>(levelBufBytes);
    zs.level_buf = s.levelBuf.get();
    zs.level_buf_size = static_cast<uint32_t>(levelBufBytes);
  }
  zs.end_of_stream = 1;  // the final block flag
  zs.flush = NO_FLUSH;
  zs.next_in = s.block;
  zs.avail_in = static_cast<uint32_t>(size);
  zs.next_out = out;
  zs.avail_out = static_cast<uint32_t>(avail);
  if (isal_deflate_stateless(&zs) != COMP_OK || zs.avail_in != 0) return 0;
  return zs.total_out;
}

// The palette index of colour v, adding it when new; -1 when it would be the 257th.
int lookup(Scratch& s, uint32_t v, uint32_t& count) {
  uint32_t h = (v * 0x9E3779B1u) >> 22;
  for (;;) {
    if (s.stamp[h] != s.gen) {
      if (count == 256) return -1;
      s.stamp[h] = s.gen;
      s.keys[h] = v;
      s.slotIdx[h] = static_cast<uint8_t>(count);
      s.pal[count] = v;
      return static_cast<int>(count++);
    }
    if (s.keys[h] == v) return s.slotIdx[h];
    h = (h + 1) & (slots - 1);
  }
}

// Encodes the tile held in s.block (tw*th pixels) as one record at out, which has
// room for maxRecordBytes(). Returns the record's length, 0 when compression failed.
size_t encodeTile(Scratch& s, Effort effort, int tx, int ty, int tw, int th, uint8_t* out) {
  const size_t npx = static_cast<size_t>(tw) * th;
  const size_t size = npx * 4;
  uint8_t* payload = out + RecordHeaderSize;
  uint8_t kind;
  size_t n = 0;

  // Cut the pixels (row after row) into stretches of one colour and give each
  // distinct colour an index in order of first appearance, stopping at the 257th.
  // Text alternates between two colours, so the colour before the last stretch's is
  // tried before the lookup.
  if (++s.gen == 0) {
    std::fill(std::begin(s.stamp), std::end(s.stamp), 0);
    s.gen = 1;
  }
  uint32_t count = 0;
  size_t stretches = 0, runs = 0;
  bool many = false;
  uint32_t prevColour = 0;
  int prevIdx = -1;
  int lastIdx = -1;
  uint32_t lastColour = 0;
  for (size_t p = 0; p < npx;) {
    const uint32_t v = load32(s.block + p * 4);
    // Long stretches are common (backgrounds, solid areas): compare four pixels at
    // a time first.
    size_t e = p + 1;
    const uint64_t vv = v | static_cast<uint64_t>(v) << 32;
    while (e + 4 <= npx && load64(s.block + e * 4) == vv && load64(s.block + e * 4 + 8) == vv) e += 4;
    while (e < npx && load32(s.block + e * 4) == v) e++;
    int i;
    if (prevIdx >= 0 && v == prevColour) {
      i = prevIdx;
    } else {
      i = lookup(s, v, count);
      if (i < 0) {
        many = true;
        break;
      }
    }
    prevColour = lastColour;
    prevIdx = lastIdx;
    lastColour = v;
    lastIdx = i;
    const size_t len = e - p;
    s.runIdx[stretches] = static_cast<uint8_t>(i);
    s.runLen[stretches] = static_cast<uint16_t>(len - 1);
    stretches++;
    runs += (len + 255) / 256;  // runs hold at most 256 pixels
    p = e;
  }

  if (many) {
    kind = KindDeflate;
  } else if (count == 1) {
    kind = KindSolid;
    std::memcpy(payload, &s.pal[0], 4);
    n = 4;
  } else {
    const size_t plen = 1 + 4 * static_cast<size_t>(count) + 2 * runs;
    if (plen >= size) {
      kind = KindDeflate;
    } else {
      kind = KindPalette;
      uint8_t* w = payload;
      *w++ = static_cast<uint8_t>(count - 1);
      std::memcpy(w, s.pal, 4 * static_cast<size_t>(count));
      w += 4 * static_cast<size_t>(count);
      for (size_t k = 0; k < stretches; k++) {
        size_t left = static_cast<size_t>(s.runLen[k]) + 1;
        const uint8_t i = s.runIdx[k];
        for (; left > 256; left -= 256) {
          *w++ = 255;
          *w++ = i;
        }
        *w++ = static_cast<uint8_t>(left - 1);
        *w++ = i;
      }
      n = plen;
    }
  }
  if (kind == KindDeflate) {
    n = encodeRaw(s, effort, size, payload, maxRecordBytes() - RecordHeaderSize);
    if (n == 0) return 0;
  }

  StoreLE16(out, static_cast<uint16_t>(tx));
  StoreLE16(out + 2, static_cast<uint16_t>(ty));
  out[4] = kind;
  StoreLE32(out + 5, static_cast<uint32_t>(n));
  return RecordHeaderSize + n;
}

// Copies tile (tx, ty) out of the frame into s.block, row by row.
void extractTile(const Frame& f, int tx, int ty, int tw, int th, Scratch& s) {
  const size_t stride = f.Stride();
  const size_t rowBytes = static_cast<size_t>(tw) * 4;
  const uint8_t* src = f.Pix.data() + static_cast<size_t>(ty) * TileSize * stride +
                       static_cast<size_t>(tx) * TileSize * 4;
  for (int r = 0; r < th; r++) std::memcpy(s.block + r * rowBytes, src + r * stride, rowBytes);
}

// One Encode call as the pool sees it: tiles are claimed one at a time through
// next; each thread that joins writes into an arena of its own.
struct Job final : poolJob {
  const Frame* frame = nullptr;
  Effort effort = Effort::Fastest;
  const int* idxs = nullptr;
  int n = 0;
  std::atomic<int> next{0};
  Arena* arenas = nullptr;
  int arenaCount = 0;
  Loc* locs = nullptr;
  Scratch* mine = nullptr;  // the caller's
  int arenasUsed = 1;       // arena 0 is the caller's; guarded by the pool's lock

  bool join(int& slot) override {
    if (next.load(std::memory_order_relaxed) >= n || arenasUsed >= arenaCount) return false;
    slot = arenasUsed++;
    return true;
  }
  void work(int slot) override;
};

// A worker's scratch space, made the first time the worker encodes.
Scratch& workerScratch() { return PerThread<Scratch>(); }

void Job::work(int slot) {
  Scratch& s = slot == 0 ? *mine : workerScratch();
  Arena& a = arenas[slot];
  const Frame& f = *frame;
  const int cols = f.Cols();
  const size_t room = maxRecordBytes();
  for (;;) {
    const int k = next.fetch_add(1, std::memory_order_relaxed);
    if (k >= n) return;
    const int i = idxs[k];
    const int tx = i % cols, ty = i / cols;
    const int tw = std::min(f.W - tx * TileSize, TileSize);
    const int th = std::min(f.H - ty * TileSize, TileSize);
    extractTile(f, tx, ty, tw, th, s);
    uint8_t* out = a.room(room);
    const size_t len = encodeTile(s, effort, tx, ty, tw, th, out);
    locs[k] = Loc{static_cast<uint32_t>(len), out};
    a.used += len;
  }
}

}  // namespace

struct Encoder::State {
  Scratch scratch;
  ChunkStock stock;
  std::vector<Arena> arenas;
  std::vector<Loc> locs;
  std::vector<uint8_t> out;
  Effort effort = Effort::Fastest;
};

Encoder::Encoder() : st_(std::make_unique<State>()) {
  st_->arenas.resize(static_cast<size_t>(pool::get().workers()) + 1);
  for (Arena& a : st_->arenas) a.stock = &st_->stock;
}

Encoder::~Encoder() = default;

void Encoder::SetEffort(Effort e) { st_->effort = e; }

Result<std::span<const uint8_t>> Encoder::Encode(const Frame& frame, std::span<const int> idxs) {
  auto r = EncodeWithHeadroom(0, frame, idxs);
  if (!r) return r.error();
  return std::span<const uint8_t>(*r);
}

Result<std::span<uint8_t>> Encoder::EncodeWithHeadroom(size_t headroom, const Frame& frame,
                                                       std::span<const int> idxs) {
  if (!frame.Valid()) return ErrFrameSize;
  const int tiles = frame.Tiles();
  for (int i : idxs) {
    if (i < 0 || i >= tiles) return ErrIndexRange;
  }
  State& st = *st_;
  const int n = static_cast<int>(idxs.size());
  st.locs.resize(idxs.size());
  Job j;
  j.frame = &frame;
  j.effort = st.effort;
  j.idxs = idxs.data();
  j.n = n;
  j.arenas = st.arenas.data();
  j.arenaCount = static_cast<int>(st.arenas.size());
  j.locs = st.locs.data();
  j.mine = &st.scratch;
  pool& p = pool::get();
  if (n >= 2 && p.workers() > 0) {
    p.run(j);
  } else {
    j.work(0);
  }

  auto giveBack = [&st] {
    for (Arena& a : st.arenas) st.stock.giveBack(a.chunks);
  };
  size_t total = 0;
  for (const Loc& l : st.locs) {
    if (l.len == 0) {
      giveBack();
      return ErrCompress;
    }
    total += l.len;
  }
  st.out.resize(headroom + total);
  uint8_t* w = st.out.data() + headroom;
  for (const Loc& l : st.locs) {
    std::memcpy(w, l.at, l.len);
    w += l.len;
  }
  giveBack();
  return std::span<uint8_t>(st.out.data(), headroom + total);
}

Result<std::vector<uint8_t>> Encode(const Frame& frame, std::span<const int> idxs) {
  auto r = PerThread<Encoder>().Encode(frame, idxs);
  if (!r) return r.error();
  return std::vector<uint8_t>(r->begin(), r->end());
}

}  // namespace vl::tile
