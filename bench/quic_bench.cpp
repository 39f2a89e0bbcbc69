// Transport speed over loopback with the product's profile (1200-byte packets,
// no path MTU discovery): bulk throughput of one picture-sized unidirectional
// stream, and the round trip of a small control message while bulk data runs on a
// second connection between the same two endpoints.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "quic/quic.h"
#include "quic/testing.h"

namespace {

using namespace vl;
using namespace vl::quic;

std::string MakeIdentity() {
  Result<std::string> pem = ThrowawayIdentityPEM();
  if (!pem) std::abort();
  return *pem;
}

// Host listener and one viewer endpoint, with two connections between them: one
// for control round trips, one for bulk pictures.
struct Rig {
  std::shared_ptr<Listener> ln;
  std::shared_ptr<Endpoint> viewer_ep;
  std::shared_ptr<Conn> host_ctrl, viewer_ctrl, host_bulk, viewer_bulk;

  Rig() {
    std::vector<std::string> alpn = {"vorla/1", "vorla"};
    ln = *Listen("127.0.0.1:0", TlsConfig{MakeIdentity(), alpn, nullptr});
    viewer_ep = *Endpoint::Open("127.0.0.1:0");
    TlsConfig v{MakeIdentity(), alpn, nullptr};
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
    viewer_ctrl = *viewer_ep->Dial(ctx, ln->Addr(), v);
    host_ctrl = *ln->Accept(ctx);
    viewer_bulk = *viewer_ep->Dial(ctx, ln->Addr(), v);
    host_bulk = *ln->Accept(ctx);
    cancel();
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig();  // lives until the program ends
  return *rig;
}

// Sends one stream of n bytes host to viewer and waits until the viewer has all of it.
class BulkPipe {
 public:
  BulkPipe(std::shared_ptr<Conn> host, std::shared_ptr<Conn> viewer, size_t n)
      : host_(std::move(host)), viewer_(std::move(viewer)), data_(n, 0x5a) {
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(1 << 20);
      for (;;) {
        auto s = viewer_->AcceptUniStream(Context());
        if (!s.ok()) return;
        size_t got = 0;
        for (;;) {
          auto r = (*s)->Read(buf);
          if (!r.ok()) break;
          got += *r;
        }
        done_.TrySend(got);
      }
    });
  }
  ~BulkPipe() {
    viewer_->CloseWithError(0, "");
    reader_.join();
  }
  // One whole transfer; false if it did not arrive intact.
  bool Send() {
    auto s = host_->OpenUniStream();
    if (!s.ok()) return false;
    if ((*s)->Write(data_) || (*s)->Close()) return false;
    auto got = done_.Recv();
    return got.ok() && *got == data_.size();
  }

 private:
  std::shared_ptr<Conn> host_, viewer_;
  std::vector<uint8_t> data_;
  Chan<size_t> done_{1};
  std::thread reader_;
};

void BM_UniStream(benchmark::State& state, size_t n) {
  // Fresh connections: the control test's pair stays untouched.
  std::vector<std::string> alpn = {"vorla/1"};
  auto ln = *Listen("127.0.0.1:0", TlsConfig{MakeIdentity(), alpn, nullptr});
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
  auto viewer = *Dial(ctx, ln->Addr(), TlsConfig{MakeIdentity(), alpn, nullptr});
  auto host = *ln->Accept(ctx);
  cancel();
  BulkPipe pipe(host, viewer, n);
  for (auto _ : state) {
    if (!pipe.Send()) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_ControlRoundTrip(benchmark::State& state) {
  Rig& rig = TheRig();
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
  auto vs = *rig.viewer_ctrl->OpenStreamSync(ctx);
  std::vector<uint8_t> hello(22, 1), answer(10, 2);
  if (vs->Write(hello)) state.SkipWithError("write failed");
  auto hs = *rig.host_ctrl->AcceptStream(ctx);
  cancel();
  std::thread echo([&] {
    std::vector<uint8_t> in(22);
    // The first message opened the stream; answer it and every later one.
    for (;;) {
      if (ReadFull(*hs, in)) return;
      if (hs->Write(answer)) return;
    }
  });

  // Bulk pictures on the second connection for the whole measurement.
  std::atomic<bool> stop{false};
  std::atomic<int> bulk_streams{0};
  std::thread bulk([&] {
    BulkPipe pipe(rig.host_bulk, rig.viewer_bulk, 8u << 20);
    while (!stop.load()) {
      if (!pipe.Send()) break;
      bulk_streams++;
    }
  });

  std::vector<double> us;
  std::vector<uint8_t> reply(10);
  bool first = true;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!first && vs->Write(hello)) {
      state.SkipWithError("write failed");
      break;
    }
    first = false;
    if (ReadFull(*vs, reply)) {
      state.SkipWithError("read failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  stop = true;
  bulk.join();
  (void)vs->Close();
  echo.join();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
  }
  state.counters["bulk_MiB"] = bulk_streams.load() * 8.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_UniStream/8MiB",
                               [](benchmark::State& s) { BM_UniStream(s, 8u << 20); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("BM_ControlRoundTrip", BM_ControlRoundTrip)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(5000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
