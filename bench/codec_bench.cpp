// Version 1's tiles against version 2's, picture by picture: bytes and CPU for
// each of the five synthetic scenes and for each picture of a corpus of real
// screens (scripts/screen-corpus), at the host's own encoders.
//
//   scripts/screen-corpus /tmp/corpus          # optional: real screens
//   build/release/bench/codec_bench --corpus /tmp/corpus
//
// A scene is measured like a session sends it: picture 1 whole, then each next
// picture's changed tiles (the Differ's list). A corpus picture goes whole, then
// as the same picture scrolled up by 40 pixels, the rows that left at the top
// coming in at the bottom, so that version 2 can send most of it as copies and
// must send the revealed rows as pixels.
//
// Version 1 runs at its fastest and densest efforts. Version 2 runs with every
// tile exact (copies found by CopyFinder, the rest as tiles), and for the video
// scene and the corpus pictures named photo* also with every tile it sends
// allowed lossy at JPEG quality 70 (the steady state of motion, where the host
// lets moving tiles go lossy); a DecoderV2 applies those updates and the PSNR of
// its picture against the exact one is reported. Copies read only tiles the
// viewer holds exactly, as the host's do. Every exact payload is decoded and
// compared with the picture it came from, so a figure here is of a correct update.
//
// CPU is the process's CPU time over the encode (all pool threads, plus
// CopyFinder for version 2), the least of --reps runs of the same update, so a
// busy machine inflates it less; it leaves out the Differ, which both share.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "base/endian.h"
#include "synth/synth.h"
#include "tile/tile.h"
#include "tile/v2.h"
#include "xwd.h"

namespace {

using vl::tile::Frame;
namespace tile = vl::tile;

constexpr int W = 1920, H = 1080;
constexpr int scrollRows = 40;
constexpr int lossyQuality = 70;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "codec_bench: %s\n", msg.c_str());
  std::exit(1);
}

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wallMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// How many tiles, and bytes of records, went to each kind in one payload.
struct Kinds {
  static constexpr int n = 7;
  double tiles[n] = {};
  double bytes[n] = {};
  void add(const Kinds& o, double scale) {
    for (int i = 0; i < n; i++) {
      tiles[i] += o.tiles[i] * scale;
      bytes[i] += o.bytes[i] * scale;
    }
  }
};

Kinds kindsOf(std::span<const uint8_t> p) {
  Kinds k;
  size_t at = 0;
  while (at + tile::RecordHeaderSize <= p.size()) {
    const uint8_t kind = p[at + 4];
    const size_t len = vl::LoadLE32(p.data() + at + 5);
    const uint8_t* body = p.data() + at + tile::RecordHeaderSize;
    int tiles = 1;
    // A copy or a JPEG record covers a rectangle of tiles; its size leads the payload.
    if ((kind == tile::KindCopy || kind == tile::KindJPEG) && len >= 4) {
      tiles = vl::LoadLE16(body) * vl::LoadLE16(body + 2);
    }
    if (kind < Kinds::n) {
      k.tiles[kind] += tiles;
      k.bytes[kind] += static_cast<double>(tile::RecordHeaderSize + len);
    }
    at += tile::RecordHeaderSize + len;
  }
  return k;
}

// One measured way of sending, summed over the updates of a row of the table.
struct Tally {
  double bytes = 0, cpu = 0, wall = 0;
  double findCpu = 0;  // of cpu, CopyFinder's share
  double psnr = 0, psnrMin = INFINITY;
  int psnrCount = 0;
  Kinds kinds;
};

// PSNR of got against want over B, G and R; infinite when they are equal.
double psnr(const Frame& got, const Frame& want) {
  double se = 0;
  for (size_t i = 0; i < want.Pix.size(); i += 4) {
    for (size_t c = 0; c < 3; c++) {
      const double d = static_cast<double>(got.Pix[i + c]) - want.Pix[i + c];
      se += d * d;
    }
  }
  if (se == 0) return INFINITY;
  const double mse = se / (static_cast<double>(want.Pix.size()) / 4 * 3);
  return 10 * std::log10(255.0 * 255.0 / mse);
}

// The least CPU and wall time of reps runs of fn (the last run's result stays).
template <typename Fn>
void timed(int reps, Tally& t, Fn&& fn) {
  double bestCpu = INFINITY, bestWall = INFINITY;
  for (int r = 0; r < reps; r++) {
    const double c0 = cpuMs(), w0 = wallMs();
    fn();
    const double c1 = cpuMs(), w1 = wallMs();
    bestCpu = std::min(bestCpu, c1 - c0);
    bestWall = std::min(bestWall, w1 - w0);
  }
  t.cpu += bestCpu;
  t.wall += bestWall;
}

// The encoders and decoders of one stream of updates, each keeping what a host or
// viewer would keep between updates.
class Streams {
 public:
  explicit Streams(bool lossy) : lossy_(lossy) {
    v1Fast_.SetEffort(tile::Effort::Fastest);
    v1Dense_.SetEffort(tile::Effort::Densest);
  }

  // Sends cur, whose tiles at changed differ from prev (null: the first update,
  // to a viewer that has nothing).
  void Update(const Frame* prev, const Frame& cur, const std::vector<int>& changed, int reps) {
    const size_t tiles = static_cast<size_t>(cur.Tiles());
    if (!prev) {
      exactDec_.Reset(cur.W, cur.H);
      lossyDec_.Reset(cur.W, cur.H);
      v1Pic_ = Frame(cur.W, cur.H);
      lossyMark_.assign(tiles, 0);
    }
    updates_++;

    for (int e = 0; e < 2; e++) {
      tile::Encoder& enc = e == 0 ? v1Fast_ : v1Dense_;
      std::span<const uint8_t> out;
      timed(reps, v1_[e], [&] {
        auto r = enc.Encode(cur, changed);
        if (!r) die("version 1 encode: " + r.error().message());
        out = *r;
      });
      v1_[e].bytes += static_cast<double>(out.size());
      v1_[e].kinds.add(kindsOf(out), 1);
      if (e == 0) {
        std::vector<tile::Rect> rects;
        if (auto err = tile::Decode(v1Pic_, out, rects)) die("version 1 decode: " + err.message());
        if (v1Pic_.Pix != cur.Pix) die("version 1 decoded picture differs");
      }
    }

    // Exact: copies read only tiles the viewer holds exactly, here all of them.
    usable_.assign(tiles, 1);
    runV2(prev, cur, changed, reps, false, v2_, exactDec_);
    if (exactDec_.Picture().Pix != cur.Pix) die("version 2 decoded picture differs");

    if (lossy_) {
      for (size_t i = 0; i < tiles; i++) usable_[i] = !lossyMark_[i];
      const std::span<const int> sent = runV2(prev, cur, changed, reps, true, v2Lossy_, lossyDec_);
      for (int i : changed) lossyMark_[static_cast<size_t>(i)] = 0;
      for (int i : sent) lossyMark_[static_cast<size_t>(i)] = 1;
      const double p = psnr(lossyDec_.Picture(), cur);
      v2Lossy_.psnr += std::isinf(p) ? 99 : p;
      v2Lossy_.psnrMin = std::min(v2Lossy_.psnrMin, p);
      v2Lossy_.psnrCount++;
    }
  }

  // Brings the lossy viewer to the exact picture, uncounted, as the host's
  // refinement of still tiles would.
  void Refine(const Frame& cur) {
    if (!lossy_) return;
    todo_.clear();
    for (size_t i = 0; i < lossyMark_.size(); i++) {
      if (lossyMark_[i]) todo_.push_back(static_cast<int>(i));
    }
    tile::EncoderV2::Input in;
    in.exact = todo_;
    auto r = v2Enc_.Encode(0, cur, in);
    if (!r) die("version 2 encode: " + r.error().message());
    std::vector<tile::Rect> rects;
    if (auto err = lossyDec_.Apply(r->block, rects)) die("version 2 decode: " + err.message());
    if (lossyDec_.Picture().Pix != cur.Pix) die("refined picture differs");
    lossyMark_.assign(lossyMark_.size(), 0);
  }

  // Prints one table row for the updates since the last call, per update.
  void Row(const std::string& name, double tilesSent) {
    const double n = std::max(updates_, 1);
    const auto kib = [&](const Tally& t) { return t.bytes / n / 1024; };
    const auto ms = [&](const Tally& t) { return t.cpu / n; };
    const auto ratio = [&](const Tally& a, const Tally& b) {
      return b.bytes > 0 ? fmt::format("{:.1f}", a.bytes / b.bytes) : std::string("-");
    };
    std::string lossy = "| | |";
    if (lossy_) {
      const double p = v2Lossy_.psnrCount ? v2Lossy_.psnr / v2Lossy_.psnrCount : 0;
      lossy = fmt::format("| {:.1f} | {:.1f} | {:.1f} (min {:.1f}) |", kib(v2Lossy_), ms(v2Lossy_), p,
                          v2Lossy_.psnrMin);
    }
    fmt::print("| {} | {:.0f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {} | {} {}\n", name,
               tilesSent, kib(v1_[0]), ms(v1_[0]), kib(v1_[1]), ms(v1_[1]), kib(v2_), ms(v2_),
               ratio(v1_[0], v2_), ratio(v1_[1], v2_), lossy);
    const char* names[Kinds::n] = {"solid", "palette", "deflate", "copy", "jpeg", "paletteZ", "colourZ"};
    auto kinds = [&](const char* label, const Tally& t) {
      std::string s = fmt::format("| {} | {} | {:.1f} | {:.1f} |", name, label, t.wall / n, t.findCpu / n);
      for (int i = 0; i < Kinds::n; i++) {
        if (t.kinds.tiles[i] == 0) continue;
        s += fmt::format(" {} {:.1f} tiles {:.1f} KiB;", names[i], t.kinds.tiles[i] / n,
                         t.kinds.bytes[i] / n / 1024);
      }
      kindRows_.push_back(s + " |");
    };
    kinds("v1 fastest", v1_[0]);
    kinds("v1 densest", v1_[1]);
    kinds("v2 exact", v2_);
    if (lossy_) kinds("v2 lossy q70", v2Lossy_);
    v1_[0] = v1_[1] = v2_ = v2Lossy_ = Tally{};
    updates_ = 0;
  }

  static std::vector<std::string> kindRows_;

 private:
  std::span<const int> runV2(const Frame* prev, const Frame& cur, const std::vector<int>& changed, int reps,
                             bool lossy, Tally& t, tile::DecoderV2& dec) {
    std::span<const uint8_t> out;
    std::span<const int> sent;
    double find = INFINITY;
    timed(reps, t, [&] {
      todo_ = changed;
      copies_.clear();
      const double f0 = cpuMs();
      if (prev) finder_.Find(*prev, cur, usable_, todo_, copies_);
      find = std::min(find, cpuMs() - f0);
      tile::EncoderV2::Input in;
      in.copies = copies_;
      if (lossy) {
        in.lossy = todo_;
        in.quality = lossyQuality;
      } else {
        in.exact = todo_;
      }
      auto r = (lossy ? v2LossyEnc_ : v2Enc_).Encode(0, cur, in);
      if (!r) die("version 2 encode: " + r.error().message());
      out = r->block;
      sent = r->sentLossy;
    });
    t.findCpu += find;
    t.bytes += static_cast<double>(out.size());
    t.kinds.add(kindsOf(out), 1);
    std::vector<tile::Rect> rects;
    if (auto err = dec.Apply(out, rects)) die("version 2 decode: " + err.message());
    return sent;
  }

  const bool lossy_;
  int updates_ = 0;
  tile::Encoder v1Fast_, v1Dense_;
  tile::EncoderV2 v2Enc_, v2LossyEnc_;
  tile::CopyFinder finder_;
  tile::DecoderV2 exactDec_, lossyDec_;
  Frame v1Pic_;
  std::vector<uint8_t> usable_, lossyMark_;
  std::vector<int> todo_;
  std::vector<tile::Copy> copies_;
  Tally v1_[2], v2_, v2Lossy_;
};
std::vector<std::string> Streams::kindRows_;

std::vector<int> allTiles(const Frame& f) {
  std::vector<int> v(static_cast<size_t>(f.Tiles()));
  for (int i = 0; i < f.Tiles(); i++) v[static_cast<size_t>(i)] = i;
  return v;
}

void scene(vl::synth::Scene s, int pictures, int reps) {
  auto src = vl::synth::NewScene(s, W, H);
  if (!src) die(src.error().message());
  const std::string name = vl::synth::String(s);
  Streams st(s == vl::synth::Scene::Video);
  tile::Differ differ;
  Frame prev(W, H), cur(W, H);
  std::vector<int> changed;
  if ((*src)->Grab(cur)) die("grab failed");
  if (differ.Diff(cur, changed)) die("diff failed");
  st.Update(nullptr, cur, changed, reps);
  st.Row(name + " first", static_cast<double>(changed.size()));
  double sent = 0;
  for (int k = 0; k < pictures; k++) {
    std::swap(prev, cur);
    if ((*src)->Grab(cur)) die("grab failed");
    if (differ.Diff(cur, changed)) die("diff failed");
    sent += static_cast<double>(changed.size());
    st.Update(&prev, cur, changed, reps);
  }
  st.Row(fmt::format("{} next {}", name, pictures), sent / pictures);
}

// Screens a program drew have text, edges and gradients; a capture taken before
// the program drew is one or two colours and would measure nothing.
void checkNonTrivial(const Frame& f, const std::string& name) {
  std::unordered_set<uint32_t> colours;
  for (size_t i = 0; i < f.Pix.size() && colours.size() < 64; i += 4 * 7) {
    colours.insert(vl::LoadLE32(f.Pix.data() + i));
  }
  if (colours.size() < 64) die(fmt::format("{}: only {} colours; did the program draw?", name, colours.size()));
}

void corpusPicture(const std::filesystem::path& path, int reps) {
  const std::string name = path.stem().string();
  auto pic = vl::bench::LoadXWD(path.string());
  if (!pic) die(pic.error().message());
  const Frame& p = *pic;
  checkNonTrivial(p, name);
  Frame q(p.W, p.H);
  const size_t stride = p.Stride();
  for (int y = 0; y < p.H; y++) {
    const int from = (y + scrollRows) % p.H;
    std::copy_n(p.Pix.data() + static_cast<size_t>(from) * stride, stride,
                q.Pix.data() + static_cast<size_t>(y) * stride);
  }
  const bool lossy = name.rfind("photo", 0) == 0;
  Streams st(lossy);
  std::vector<int> all = allTiles(p), changed;
  st.Update(nullptr, p, all, reps);
  st.Row(name + " first", static_cast<double>(all.size()));
  // By the time a page scrolls, a host has refined the first picture's lossy
  // tiles, so the scroll finds a viewer that holds it exactly.
  st.Refine(p);
  tile::Differ differ;
  if (differ.Diff(p, changed) || differ.Diff(q, changed)) die("diff failed");
  st.Update(&p, q, changed, reps);
  st.Row(fmt::format("{} scroll {}", name, scrollRows), static_cast<double>(changed.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus;
  int pictures = 12, reps = 3;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(fmt::format("{} wants a value", a));
      return argv[++i];
    };
    if (a == "--corpus") {
      corpus = next();
    } else if (a == "--pictures") {
      pictures = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--reps") {
      reps = std::max(1, std::atoi(next().c_str()));
    } else {
      std::fprintf(stderr, "usage: codec_bench [--corpus DIR] [--pictures N] [--reps N]\n");
      return 2;
    }
  }

  fmt::print("1920x1080; per update: KiB of records, CPU ms (least of {} runs); ratio = v1 bytes / v2 exact "
             "bytes; lossy = JPEG quality {}\n\n",
             reps, lossyQuality);
  fmt::print("| update | tiles | v1 fastest KiB | ms | v1 densest KiB | ms | v2 exact KiB | ms | ratio fastest | "
             "ratio densest | v2 lossy KiB | ms | PSNR dB |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  using vl::synth::Scene;
  for (Scene s : {Scene::Blocks, Scene::Static, Scene::DocScroll, Scene::Terminal, Scene::Video}) {
    scene(s, pictures, reps);
    std::fflush(stdout);
  }
  if (corpus.empty()) {
    fmt::print("\n(no --corpus: the real screens are skipped)\n");
  } else if (!std::filesystem::is_directory(corpus)) {
    fmt::print("\n({} is not a directory: the real screens are skipped)\n", corpus);
  } else {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(corpus)) {
      if (e.path().extension() == ".xwd") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) fmt::print("\n(no .xwd files in {})\n", corpus);
    for (const auto& f : files) {
      corpusPicture(f, reps);
      std::fflush(stdout);
    }
  }

  fmt::print("\nWhere the tiles went, per update: wall ms, CPU ms of the copy search, then tiles and KiB "
             "(record headers included) per record kind:\n\n");
  fmt::print("| update | encoder | wall ms | search ms | kinds |\n|---|---|---|---|---|\n");
  for (const auto& r : Streams::kindRows_) fmt::print("{}\n", r);
  return 0;
}
