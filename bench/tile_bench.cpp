// Tiles and synthetic scenes: change detection against the machine's own memcmp,
// grabbing, encoding (against a single-threaded zlib level-1 encoder, the baseline a
// simple implementation would be) and decoding, at 1920x1080 and 3840x2160.
//
//   build/release/bench/tile_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "synth/synth.h"
#include "tile/tile.h"

namespace {

using vl::synth::Scene;
using vl::tile::Frame;

// Neither height is a multiple of 64 (1080 = 16 * 64 + 56, 2160 = 33 * 64 + 48), so the bottom row
// of tiles is shorter and the loops below work with r.H instead of a fixed 64.
constexpr std::pair<int, int> sizes[] = {{1920, 1080}, {3840, 2160}};
constexpr Scene scenes[] = {Scene::Blocks, Scene::Static, Scene::DocScroll, Scene::Terminal, Scene::Video};

std::string sizeName(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Picture 1 of the scene.
Frame picture(Scene s, int w, int h) {
  // There is no State here to report to, so a refused scene or a failed grab ends the process.
  auto src = vl::synth::NewScene(s, w, h);
  if (!src.ok()) std::abort();
  Frame f(w, h);
  if ((*src)->Grab(f)) std::abort();
  return f;
}

// Lists the indexes 0 to Tiles() - 1 in order, so that an encode covers the whole picture. Decode
// needs that: it compares the complete result with the source.
std::vector<int> allTiles(const Frame& f) {
  std::vector<int> idxs(static_cast<size_t>(f.Tiles()));
  for (int i = 0; i < f.Tiles(); i++) idxs[i] = i;
  return idxs;
}

// Throughput is counted in raw pixel bytes, not compressed ones: a 1920x1080 picture counts as
// 1920 * 1080 * 4 = 8294400 bytes per iteration. This keeps the rates of copying, comparing and
// encoding comparable.
void frameBytes(benchmark::State& st, const Frame& f) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(f.Pix.size()));
}

// Counts the allocations made while the benchmark loop runs, so the benchmarks can
// show which steps allocate per picture (the "allocs" counter: per iteration).
class AllocCount {
 public:
  // The count is taken at construction, so create the object after all setup and warm-up, directly
  // before the loop, and call report directly after it.
  AllocCount() : start_(vl::bench::allocs.all.load()) {}
  void report(benchmark::State& st) const {
    // kAvgIterations divides by the iteration count: 300 allocations in 100 iterations show as 3.
    st.counters["allocs"] = benchmark::Counter(static_cast<double>(vl::bench::allocs.all.load() - start_),
                                               benchmark::Counter::kAvgIterations);
  }

 private:
  int64_t start_;
};

// Both buffers hold the same bytes, so memcmp has to read to the end; a difference would let it
// stop early and look faster.
void Memcmp(benchmark::State& st, int w, int h) {
  Frame a = picture(Scene::Video, w, h), b = a;
  for (auto _ : st) benchmark::DoNotOptimize(std::memcmp(a.Pix.data(), b.Pix.data(), a.Pix.size()));
  frameBytes(st, a);
}

void Memcpy(benchmark::State& st, int w, int h) {
  Frame a = picture(Scene::Video, w, h), b = a;
  for (auto _ : st) {
    std::memcpy(b.Pix.data(), a.Pix.data(), a.Pix.size());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  frameBytes(st, a);
}

void DiffUnchanged(benchmark::State& st, int w, int h) {
  Frame a = picture(Scene::Video, w, h), b = a;
  vl::tile::Differ d;
  std::vector<int> out;
  // The first call gives the Differ the picture it compares with. It runs before the allocation
  // count starts, so the cost of taking in a first picture is left out.
  if (d.Diff(a, out)) return st.SkipWithError("picture refused");
  AllocCount allocs;
  for (auto _ : st) {
    (void)d.Diff(b, out);  // the same valid size as the first
    benchmark::DoNotOptimize(out.data());
  }
  allocs.report(st);
  // Checks the last iteration's result: a tile listed here would mean the loop timed something
  // other than the unchanged case.
  if (!out.empty()) st.SkipWithError("unchanged picture reported changes");
  frameBytes(st, a);
}

// Two pictures in turn that differ in one tile, or everywhere. Diff compares and
// copies the changed tiles into its own picture; DiffSwap compares and swaps the
// blocks, and the frame it hands back holds the older picture, so the next call
// sees the same change again.
void DiffTurns(benchmark::State& st, int w, int h, bool everywhere, bool swap) {
  Frame a = picture(Scene::Video, w, h), b = a;
  if (everywhere) {
    // Flips the lowest bit of one byte in each pixel, the smallest change that still makes every
    // tile differ.
    for (size_t i = 0; i < b.Pix.size(); i += 4) b.Pix[i] ^= 1;
  } else {
    // Changes one byte of the centre pixel. At 1920x1080 that is pixel (960, 540), byte (540 *
    // 1920 + 960) * 4 = 4151040, in tile column 15 and row 8.
    b.Pix[(static_cast<size_t>(h / 2) * w + w / 2) * 4] ^= 1;
  }
  vl::tile::Differ d;
  std::vector<int> out;
  if (d.Diff(a, out)) return st.SkipWithError("picture refused");
  bool flip = false;
  AllocCount allocs;
  for (auto _ : st) {
    // Diff leaves its argument alone, so the loop has to alternate the pictures itself. It starts
    // with b because a is already the reference; passing b twice running would find nothing the
    // second time.
    if (swap) {
      (void)d.DiffSwap(b, out);
    } else {
      (void)d.Diff(flip ? a : b, out);  // the same valid size as the first
      flip = !flip;
    }
    benchmark::DoNotOptimize(out.data());
  }
  allocs.report(st);
  // Confirms that the last call saw the intended change: all tiles, or exactly one.
  if (out.size() != (everywhere ? static_cast<size_t>(a.Tiles()) : 1u)) st.SkipWithError("unexpected tiles");
  frameBytes(st, a);
}

void Grab(benchmark::State& st, Scene s, int w, int h) {
  auto src = vl::synth::NewScene(s, w, h);
  Frame f(w, h);
  // The scene and the frame are built before this point, so the counter shows what Grab itself
  // allocates into a reused frame.
  AllocCount allocs;
  for (auto _ : st) {
    if ((*src)->Grab(f)) st.SkipWithError("grab failed");
    benchmark::ClobberMemory();
  }
  allocs.report(st);
  frameBytes(st, f);
}

void Encode(benchmark::State& st, Scene s, int w, int h) {
  const Frame f = picture(s, w, h);
  const auto idxs = allTiles(f);
  vl::tile::Encoder enc;
  // The buffers reach their size in the first two calls.
  if (!enc.Encode(f, idxs).ok()) return st.SkipWithError("encode failed");
  size_t bytes = enc.Encode(f, idxs)->size();
  AllocCount allocs;
  for (auto _ : st) {
    auto r = enc.Encode(f, idxs);
    if (!r.ok()) st.SkipWithError("encode failed");
    bytes = r->size();
  }
  allocs.report(st);
  // Size of the last encoded picture, not a sum over the iterations, so it can be set beside the
  // payload counters of the one-thread benchmarks.
  st.counters["payload"] = static_cast<double>(bytes);
  frameBytes(st, f);
}

// Every tile deflated with zlib at level 1 through one reused raw-deflate stream,
// on one thread: what a straightforward encoder would do.
void EncodeZlibBaseline(benchmark::State& st, Scene s, int w, int h) {
  const Frame f = picture(s, w, h);
  z_stream zs{};
  // Negative window bits select raw deflate, without the zlib header and checksum.
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<uint8_t> block(64 * 64 * 4), out;
  // Worst-case size of one record: the header plus the deflate bound of a full 64x64 block.
  // Smaller edge tiles fit as well.
  const size_t bound = deflateBound(&zs, block.size()) + vl::tile::RecordHeaderSize;
  const size_t stride = f.Stride();
  for (auto _ : st) {
    // clear keeps the capacity, so later iterations reuse the memory that the first one grew.
    out.clear();
    for (int i = 0; i < f.Tiles(); i++) {
      const vl::tile::Rect r = f.TileRect(i);
      const size_t row = static_cast<size_t>(r.W) * 4;
      // Packs the tile's rows without gaps, since in the frame they lie a whole stride apart. A
      // bottom tile at 1080 lines has 56 rows of 256 bytes, so 14336 bytes are compressed.
      for (int y = 0; y < r.H; y++) {
        std::memcpy(block.data() + y * row, f.Pix.data() + (r.Y + y) * stride + static_cast<size_t>(r.X) * 4, row);
      }
      const size_t at = out.size();
      // Grows by the worst case first and trims to the real length below. The header pointer must
      // be taken after this call, because resize may move the buffer.
      out.resize(at + bound);
      uint8_t* hdr = out.data() + at;
      // Starts a new independent stream and sets total_out back to 0 while keeping the allocated
      // state. Without it, n would not be this tile's own length.
      deflateReset(&zs);
      zs.next_in = block.data();
      zs.avail_in = static_cast<uInt>(row * r.H);
      zs.next_out = hdr + vl::tile::RecordHeaderSize;
      zs.avail_out = static_cast<uInt>(bound - vl::tile::RecordHeaderSize);
      // With output space for the worst case, one Z_FINISH call must reach the end of the stream;
      // any other result means the record is incomplete.
      if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
      const uint32_t n = static_cast<uint32_t>(zs.total_out);
      const int tx = r.X / 64, ty = r.Y / 64;
      // Record header, low bytes first: tile column and row in 16 bits each, the kind, and the
      // data length in 32 bits. The tile at X = 1856, Y = 1024 has column 29 and row 16; a length
      // of 300 is stored as 44, 1, 0, 0.
      const uint8_t h9[9] = {static_cast<uint8_t>(tx), static_cast<uint8_t>(tx >> 8), static_cast<uint8_t>(ty),
                             static_cast<uint8_t>(ty >> 8), vl::tile::KindDeflate, static_cast<uint8_t>(n),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 24)};
      std::memcpy(hdr, h9, 9);
      // Cuts off the unused part of the bound so that the next record follows directly. The 9 has
      // to match RecordHeaderSize, the offset at which the data was written.
      out.resize(at + 9 + n);
    }
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&zs);
  st.counters["payload"] = static_cast<double>(out.size());
  frameBytes(st, f);
}

// The deflate step alone (libdeflate at the given level, every tile, one thread):
// with EncodeZlibBaseline it shows what one core gains from the library, apart
// from the colour scan and the pool; its higher levels show what the densest
// output costs.
void DeflateOneThread(benchmark::State& st, Scene s, int w, int h, int level) {
  const Frame f = picture(s, w, h);
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  // One output buffer, large enough for the worst case, is overwritten by each tile; just the
  // lengths are kept.
  std::vector<uint8_t> block(64 * 64 * 4), out(libdeflate_deflate_compress_bound(c, block.size()));
  const size_t stride = f.Stride();
  size_t total = 0;
  for (auto _ : st) {
    total = 0;
    for (int i = 0; i < f.Tiles(); i++) {
      const vl::tile::Rect r = f.TileRect(i);
      const size_t row = static_cast<size_t>(r.W) * 4;
      for (int y = 0; y < r.H; y++) {
        std::memcpy(block.data() + y * row, f.Pix.data() + (r.Y + y) * stride + static_cast<size_t>(r.X) * 4, row);
      }
      // Adds the header size although no header is written, so that the payload compares with
      // encoders that write whole records.
      total += vl::tile::RecordHeaderSize +
               libdeflate_deflate_compress(c, block.data(), row * r.H, out.data(), out.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  st.counters["payload"] = static_cast<double>(total);
  frameBytes(st, f);
}

// The same with ISA-L's stateless compressor at the given level (0 to 3), the
// encoder's library: what each level costs per core and what it saves in bytes.
void IsalOneThread(benchmark::State& st, Scene s, int w, int h, uint32_t level) {
  const Frame f = picture(s, w, h);
  // The stream struct carries its working state inside it and is large, so it lives on the heap.
  auto zs = std::make_unique<isal_zstream>();
  // Working memory by level, indexed directly, so level must be 0 to 3.
  const size_t levelBytes[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
  // out takes its size from block, so block must be declared first. The 1024 spare bytes leave
  // room for tiles that do not shrink.
  std::vector<uint8_t> levelBuf(levelBytes[level]), block(64 * 64 * 4), out(block.size() + 1024);
  const size_t stride = f.Stride();
  size_t total = 0;
  for (auto _ : st) {
    total = 0;
    for (int i = 0; i < f.Tiles(); i++) {
      const vl::tile::Rect r = f.TileRect(i);
      const size_t row = static_cast<size_t>(r.W) * 4;
      for (int y = 0; y < r.H; y++) {
        std::memcpy(block.data() + y * row, f.Pix.data() + (r.Y + y) * stride + static_cast<size_t>(r.X) * 4, row);
      }
      // The init call resets the stream's settings, so level, level buffer and end_of_stream have
      // to be set again after it for each tile.
      isal_deflate_stateless_init(zs.get());
      zs->level = level;
      // Level 0 works without a level buffer, and levelBuf is empty then.
      if (level > 0) {
        zs->level_buf = levelBuf.data();
        zs->level_buf_size = static_cast<uint32_t>(levelBuf.size());
      }
      zs->end_of_stream = 1;
      zs->next_in = block.data();
      zs->avail_in = static_cast<uint32_t>(row * r.H);
      zs->next_out = out.data();
      zs->avail_out = static_cast<uint32_t>(out.size());
      if (isal_deflate_stateless(zs.get()) != COMP_OK) std::abort();
      total += vl::tile::RecordHeaderSize + zs->total_out;
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["payload"] = static_cast<double>(total);
  frameBytes(st, f);
}

void Decode(benchmark::State& st, Scene s, int w, int h) {
  const Frame f = picture(s, w, h);
  auto payload = vl::tile::Encode(f, allTiles(f));
  Frame g(w, h);
  std::vector<vl::tile::Rect> rects;
  // A first decode outside the measurement lets rects reach its size and shows that the payload is
  // valid.
  if (vl::tile::Decode(g, *payload, rects)) std::abort();
  AllocCount allocs;
  for (auto _ : st) {
    if (vl::tile::Decode(g, *payload, rects)) st.SkipWithError("decode failed");
  }
  allocs.report(st);
  // Compared once after the loop, so the check does not count towards the time.
  if (g.Pix != f.Pix) st.SkipWithError("decoded picture differs");
  st.counters["payload"] = static_cast<double>(payload->size());
  frameBytes(st, f);
}

// Each operation gets its own loop over the sizes, so its results stand together in the report.
// The lambdas capture by value because they run long after these loop variables are gone.
void registerAll() {
  auto reg = [](const std::string& name, auto fn) {
    // Wall time, because work done on other threads would not show in the main thread's CPU time.
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  for (const auto& size : sizes) {
    const int w = size.first, h = size.second;
    const std::string sz = sizeName(w, h);
    reg("BM_Memcmp/" + sz, [=](benchmark::State& st) { Memcmp(st, w, h); });
    reg("BM_Memcpy/" + sz, [=](benchmark::State& st) { Memcpy(st, w, h); });
    reg("BM_DiffUnchanged/" + sz, [=](benchmark::State& st) { DiffUnchanged(st, w, h); });
    reg("BM_DiffOneTile/" + sz, [=](benchmark::State& st) { DiffTurns(st, w, h, false, false); });
    reg("BM_DiffVideo/" + sz, [=](benchmark::State& st) { DiffTurns(st, w, h, true, false); });
    reg("BM_DiffSwapVideo/" + sz, [=](benchmark::State& st) { DiffTurns(st, w, h, true, true); });
  }
  for (const auto& size : sizes) {
    const int w = size.first, h = size.second;
    for (Scene s : scenes) {
      const std::string name = vl::synth::String(s) + "/" + sizeName(w, h);
      reg("BM_Grab/" + name, [=](benchmark::State& st) { Grab(st, s, w, h); });
    }
  }
  for (const auto& size : sizes) {
    const int w = size.first, h = size.second;
    for (Scene s : scenes) {
      const std::string name = vl::synth::String(s) + "/" + sizeName(w, h);
      reg("BM_Encode/" + name, [=](benchmark::State& st) { Encode(st, s, w, h); });
      // The one-thread comparisons run on a single case, video at 1920x1080. Level 1 of libdeflate
      // matches the zlib baseline's level.
      if (s == Scene::Video && w == 1920) {
        reg("BM_EncodeZlibBaseline/" + name, [=](benchmark::State& st) { EncodeZlibBaseline(st, s, w, h); });
        for (int level : {1, 6}) {
          reg("BM_DeflateOneThread/level" + std::to_string(level) + "/" + name,
              [=](benchmark::State& st) { DeflateOneThread(st, s, w, h, level); });
        }
        for (uint32_t level : {0u, 1u, 2u, 3u}) {
          reg("BM_IsalOneThread/level" + std::to_string(level) + "/" + name,
              [=](benchmark::State& st) { IsalOneThread(st, s, w, h, level); });
        }
      }
    }
  }
  for (const auto& size : sizes) {
    const int w = size.first, h = size.second;
    for (Scene s : scenes) {
      const std::string name = vl::synth::String(s) + "/" + sizeName(w, h);
      reg("BM_Decode/" + name, [=](benchmark::State& st) { Decode(st, s, w, h); });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  // Removes the benchmark flags it knows from argv; whatever remains is reported as an error on
  // the next line. Registration has to come before the run, which covers just what is registered
  // by then.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
