// Grabbing an X11 monitor against a plain copy of a frame of the same size: the
// shared-memory grab should cost little more than the copy it ends in. One private
// Xvfb with a 1920x1080 and a 3840x2160 screen, each covered by a window of varied
// pixels.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/xscreen.h"
#include "testsupport/xvfb.h"
#include "testsupport/xwindow.h"

namespace {

using vl::testsupport::Xvfb;
using vl::testsupport::XWindow;

struct desk {
  std::unique_ptr<Xvfb> server;
  std::vector<std::unique_ptr<XWindow>> windows;
};

desk* theDesk() {
  static desk* d = [] {
    auto* out = new desk;
    Xvfb::Options o;
    o.screens = {{1920, 1080, 24}, {3840, 2160, 24}};
    auto x = Xvfb::Start(o);
    if (!x) {
      std::fprintf(stderr, "%s\n", x.error().message().c_str());
      std::exit(1);
    }
    out->server = std::move(*x);
    setenv("DISPLAY", out->server->display().c_str(), 1);
    const int sizes[2][2] = {{1920, 1080}, {3840, 2160}};
    for (int s = 0; s < 2; s++) {
      auto w = XWindow::Open(out->server->display(), s, 0, 0, sizes[s][0], sizes[s][1],
                             vl::testsupport::DistinctPixels(sizes[s][0], sizes[s][1], 9));
      if (!w) std::exit(1);
      out->windows.push_back(std::move(*w));
    }
    return out;
  }();
  return d;
}

// Args: the screen, 0 (1920x1080) or 1 (3840x2160); 1 to draw the pointer in.
void BM_GrabX11(benchmark::State& state) {
  theDesk();
  auto s = vl::capture::OpenX(state.range(0) == 0 ? "0" : "1");
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  if (!(*s)->Shared()) state.SkipWithError("no shared memory");
  (*s)->SetCursorVisible(state.range(1) != 0);
  const auto [w, h] = (*s)->Size();
  vl::tile::Frame f(w, h);
  // The first grab touches the shared memory and the frame for the first time.
  (void)(*s)->Grab(f);
  for (auto _ : state) {
    if (vl::Error err = (*s)->Grab(f)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(f.Pix.data());
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (state.range(1) ? " pointer" : ""));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
}
BENCHMARK(BM_GrabX11)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// A plain copy of a frame: the floor a grab is measured against.
void BM_FrameCopy(benchmark::State& state) {
  const int w = state.range(0) == 0 ? 1920 : 3840, h = state.range(0) == 0 ? 1080 : 2160;
  std::vector<uint8_t> src(static_cast<size_t>(w) * h * 4, 0x5A), dst(src.size(), 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
}
BENCHMARK(BM_FrameCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
