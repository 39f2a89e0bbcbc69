// The viewer's connection (remote::Client) against a host that changes the picture's
// size from one update to the next, and one that sends a huge update once: what the
// viewer allocates per update and what it keeps afterwards.
//
// BM_ViewerAlternatingSizes/<version>: updates alternate between 3840x2160 and
// 1920x1080 (solid tiles, so the bytes are few and the viewer's own buffers show).
// Counters per update: "allocs", "big_allocs" (1 MiB or more), "alloc_MiB".
// BM_ViewerAfterAHugeUpdate: one update of 64 MiB of incompressible pixels, then
// small ones; "kept_MiB" is how much more memory the process holds after the small
// ones than before the huge one.
//
//   build/release/bench/viewer_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "alloc_count.h"
#include "base/sys.h"
#include "glyphs.h"
#include "proto/proto.h"
#include "quic/quic.h"
#include "remote/client.h"
#include "remote/codec.h"
#include "tile/tile.h"
#include "trust/trust.h"

namespace {

using namespace std::chrono_literals;
namespace remote = vl::remote;

vl::trust::Certificate newIdentity() {
  auto dir = vl::sys::MakeTempDir("vl-viewer-bench-");
  if (!dir) std::abort();
  auto id = vl::trust::Identity(*dir);
  (void)vl::sys::RemoveAll(*dir);
  if (!id) std::abort();
  return *id;
}

// One update's bytes: header and every tile of f.
std::vector<uint8_t> updateOf(const vl::tile::Frame& f) {
  std::vector<int> all(static_cast<size_t>(f.Tiles()));
  for (int i = 0; i < f.Tiles(); i++) all[static_cast<size_t>(i)] = i;
  auto payload = vl::tile::Encode(f, all);
  if (!payload) std::abort();
  auto h = vl::proto::EncodePictureHeader({0, static_cast<uint16_t>(f.W), static_cast<uint16_t>(f.H)});
  std::vector<uint8_t> u(h.begin(), h.end());
  u.insert(u.end(), payload->begin(), payload->end());
  return u;
}

// A host reduced to what the viewer sees: the welcome, updates as given, acks read.
struct scriptedHost {
  explicit scriptedHost(int version) {
    const vl::trust::Certificate hostID = newIdentity();
    auto ln = vl::quic::Listen("127.0.0.1:0", vl::quic::TlsConfig{hostID.PEM(), remote::alpnList(version), nullptr});
    if (!ln) std::abort();
    listener = *ln;
    std::thread accept([&] {
      auto c = listener->Accept(vl::Context());
      if (!c) std::abort();
      conn = *c;
      auto st = conn->AcceptStream(vl::Context());
      if (!st) std::abort();
      ctrl = *st;
      cd = *remote::codecFor(conn->ALPN());
      if (!cd->readClientMsg(*ctrl)) std::abort();  // the hello
      if (cd->writeWelcome(*ctrl, {static_cast<uint16_t>(cd->version()), {}, 64, 64, "bench"})) std::abort();
    });
    remote::DialOptions o;
    o.Certificate = newIdentity();
    o.Fingerprint = hostID.Fingerprint();
    auto cl = remote::DialWith(vl::Context(), listener->Addr(), nullptr, o);
    if (!cl) std::abort();
    client = *cl;
    accept.join();
    run = std::thread([this] {
      (void)client->Run(vl::Context(), [](const vl::tile::Frame&, const std::vector<vl::tile::Rect>&) {}, nullptr);
    });
  }
  ~scriptedHost() {
    conn->CloseWithError(0, "bench over");
    client->Close();
    run.join();
  }
  // Sends u as update seq and waits for its ack.
  void send(std::vector<uint8_t>& u, uint32_t seq) {
    u[0] = static_cast<uint8_t>(seq);
    u[1] = static_cast<uint8_t>(seq >> 8);
    u[2] = static_cast<uint8_t>(seq >> 16);
    u[3] = static_cast<uint8_t>(seq >> 24);
    auto st = conn->OpenUniStream();
    if (!st || (*st)->Write(u) || (*st)->Close()) std::abort();
    for (;;) {
      auto m = cd->readClientMsg(*ctrl);
      if (!m) std::abort();
      if (m->Type == vl::proto::TypeAck && m->Seq == seq) return;
    }
  }

  std::shared_ptr<vl::quic::Listener> listener;
  std::shared_ptr<vl::quic::Conn> conn;
  std::shared_ptr<vl::quic::Stream> ctrl;
  const remote::codec* cd = nullptr;
  std::shared_ptr<remote::Client> client;
  std::thread run;
};

vl::tile::Frame solid(int w, int h, uint8_t v) {
  vl::tile::Frame f(w, h);
  std::fill(f.Pix.begin(), f.Pix.end(), v);
  return f;
}

void BM_ViewerAlternatingSizes(benchmark::State& state) {
  scriptedHost host(static_cast<int>(state.range(0)));
  std::vector<uint8_t> a = updateOf(solid(3840, 2160, 1)), b = updateOf(solid(1920, 1080, 2));
  uint32_t seq = 0;
  for (int i = 0; i < 4; i++) host.send(i % 2 ? b : a, ++seq);  // warm
  const auto& counts = vl::bench::allocs;
  const int64_t allocs = counts.all.load(), big = counts.big.load(), bytes = counts.bytes.load();
  for (auto _ : state) {
    ++seq;
    host.send(seq % 2 ? b : a, seq);
  }
  using C = benchmark::Counter;
  state.counters["allocs"] = C(static_cast<double>(counts.all.load() - allocs), C::kAvgIterations);
  state.counters["big_allocs"] = C(static_cast<double>(counts.big.load() - big), C::kAvgIterations);
  state.counters["alloc_MiB"] = C(static_cast<double>(counts.bytes.load() - bytes) / (1 << 20), C::kAvgIterations);
}
BENCHMARK(BM_ViewerAlternatingSizes)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

double residentMiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_ViewerAfterAHugeUpdate(benchmark::State& state) {
  for (auto _ : state) {
    scriptedHost host(1);
    vl::tile::Frame noise(4096, 4096);
    std::mt19937 rng(7);
    for (auto& p : noise.Pix) p = static_cast<uint8_t>(rng());
    std::vector<uint8_t> huge = updateOf(noise), small = updateOf(solid(640, 480, 3));
    noise = vl::tile::Frame();
    uint32_t seq = 0;
    for (int i = 0; i < 20; i++) host.send(small, ++seq);
    // (The huge update's own bytes are held all along, so only the viewer's count.)
    const double before = residentMiB();
    host.send(huge, ++seq);
    for (int i = 0; i < 20; i++) host.send(small, ++seq);
    state.counters["kept_MiB"] = residentMiB() - before;
    state.counters["update_MiB"] = static_cast<double>(huge.size()) / (1 << 20);
  }
}
BENCHMARK(BM_ViewerAfterAHugeUpdate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// What the window pays when the text over its picture changes (it is drawn once
// for each text and window size, then kept as a texture): a disconnected state
// with both fingerprints of a refused identity, at each scale, in a window as wide
// as the scale is chosen for.
void BM_RenderBannerText(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const int width = scale == 1 ? 400 : scale == 2 ? 1600 : 3840;
  const std::string text =
      "disconnected: the host's identity changed: press A to review it\n"
      "the host at 192.0.2.10:7000 presents the fingerprint "
      "90c3a8420a778eac9e87d3a1cc7c459bfebbdabf936af8bb003b2002ca5940a6\n"
      "but this viewer keeps aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa for it\n"
      "F5 reconnects";
  int64_t pixels = 0;
  for (auto _ : state) {
    const vl::viewcli::textImage img = vl::viewcli::renderText(text, scale, width - 32);
    pixels = int64_t{img.w} * img.h;
    benchmark::DoNotOptimize(img.bgra.data());
  }
  state.counters["pixels"] = static_cast<double>(pixels);
}
BENCHMARK(BM_RenderBannerText)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
