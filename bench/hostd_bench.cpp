// What a flood of handshakes costs the host as it is wired: a test-mode host with
// no viewer, its listener's admission and the policy behind it, in this process.
// A thread sends count client Initials (testsupport::InitialFlood) at rate per
// second from 127.0.0.1; host_cpu_ms_per_hs is the process's CPU time less that
// thread's, per Initial, over the sending and the handshake timeout after it;
// host_core_share the same over the sending time. Modes: "locked" (the policy has
// locked 127.0.0.1 out: once its few passes are used its Initials are refused
// before any handshake work), "free" (nothing locked: the transport's own bounds
// on unfinished handshakes are all that applies).
#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <thread>

#include "base/sys.h"
#include "hostd/host.h"
#include "testsupport/quic_flood.h"

namespace {

using namespace std::chrono_literals;
using namespace vl;

class discardEvents final : public hostd::Emitter {
 public:
  void Emit(const hostd::Event&) override {}
};

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_HostFlood(benchmark::State& state, bool locked) {
  const int count = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  auto dir = sys::MakeTempDir("vl-hostd-bench-");
  auto pb = hostd::PatternBackend(synth::Scene::Static, 256, 240, nullptr);
  if (!dir.ok() || !pb.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  hostd::Config c;
  c.Listen = "127.0.0.1:0";
  c.StateDir = *dir + "/state";
  c.Version = "bench";
  c.Backend = pb->backend;
  auto h = hostd::Host::New(std::make_shared<discardEvents>(), c);
  if (!h.ok()) {
    state.SkipWithError(h.error().message().c_str());
    return;
  }
  std::shared_ptr<hostd::Host> host = *h;
  host->Start(Context());
  if (locked) {
    host->policy().OpenPairing("123456", 1h);
    for (int i = 0; i < trust::Policy::FailsToLock; i++) (void)host->check("", "127.0.0.1:1", "000000");
  }
  auto flood = testsupport::InitialFlood::Open(host->Addr(), 1);
  if (!flood.ok()) {
    state.SkipWithError(flood.error().message().c_str());
    return;
  }
  double host_ms = 0, share = 0;
  for (auto _ : state) {
    double p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    double d0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto start = Clock::now();
    flood->Send(count, rate);
    double sending = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(quic::Options().handshake_timeout + 2s);
    double spent = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0) -
                   (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - d0);
    host_ms = spent * 1000 / count;
    share = spent / sending;
  }
  host->Stop("bench over");
  host->Wait();
  host.reset();
  (void)sys::RemoveAll(*dir);
  state.counters["host_cpu_ms_per_hs"] = host_ms;
  state.counters["host_core_share"] = share;
}

}  // namespace

int main(int argc, char** argv) {
  for (bool locked : {true, false}) {
    benchmark::RegisterBenchmark(locked ? "BM_HostFlood/locked" : "BM_HostFlood/free",
                                 [locked](benchmark::State& s) { BM_HostFlood(s, locked); })
        ->Args({1000, 50})
        ->UseRealTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
