// Transport speed with the product's profile (1200-byte packets, no path MTU
// discovery), on plain loopback and through a simulated link that drops, delays
// with jitter and reorders datagrams: bulk throughput of one 8 MiB unidirectional
// stream, 50 picture-sized streams sent one after another, and the round trip of a
// small control message while bulk data runs on a second connection between the
// same two endpoints. Each benchmark's last name part is the link:
//
//   quic_bench --benchmark_filter='/(clean|loss1|loss5|delay20|jitter20|reorder2|loss5jitter20)/'
//
// remakes the table of impaired links. VL_QUIC_CC=reno|cubic|bbr|bbr2 picks another
// congestion controller for a comparison.
//
// BM_HandshakeFlood/<mode>/<count>/<rate> measures what clients that never finish
// their handshake cost the listener: a driver thread sends count hand-made client
// Initials (a real ClientHello, a new connection id each) at rate per second and
// then waits out the handshake timeout. host_cpu_ms_per_hs is the process's CPU
// time less the driver thread's, per handshake; host_core_share the same over the
// sending time (the share of one core at that rate); rss_* the resident size
// before, at the end of sending and once the handshakes have timed out. Modes:
// "open" (the listener takes every client, all from one address), "spread" (the
// same from 200 loopback addresses, as a flood with made-up sources looks),
// "refused" (its admission check turns every source away before any handshake
// work), "retry" (every source is asked to prove its address first, as a flood
// forged with a locked-out host's address is, and never comes back: the cost of a
// Retry). heap_* is what the allocator has handed out and not had back;
// rss_trimmed_MiB the resident size once it was asked to give back what is free.
#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quic/quic.h"
#include "quic/simlink.h"
#include "quic/udp.h"
#include "testsupport/identity.h"
#include "testsupport/quic_flood.h"
#include "testsupport/quic_initial.h"

namespace {

using namespace vl;
using namespace vl::quic;
using namespace std::chrono_literals;

struct Link {
  const char* name;
  bool relay;  // false: straight loopback, no simulated link
  Impairment imp;

  Impairment Way(uint64_t seed) const {
    Impairment i = imp;
    i.seed = seed;
    return i;
  }
};

// Each way.
const Link Links[] = {
    {"loopback", false, {}},
    {"clean", true, {}},
    {"loss1", true, {.loss = 0.01}},
    {"loss5", true, {.loss = 0.05}},
    {"delay20", true, {.delay = 20ms}},
    {"jitter20", true, {.delay = 20ms, .jitter = 5ms}},
    {"reorder2", true, {.reorder = 0.02}},
    {"loss5jitter20", true, {.loss = 0.05, .delay = 20ms, .jitter = 5ms}},
};

// A host listener, optionally a simulated link in front of it, and one viewer
// endpoint that dials through it.
struct Rig {
  std::shared_ptr<Listener> ln;
  std::unique_ptr<SimLink> link;
  std::shared_ptr<Endpoint> viewer_ep;
  std::string to;

  explicit Rig(const Link& l) {
    std::vector<std::string> alpn = {"vorla/1"};
    ln = *Listen("127.0.0.1:0", TlsConfig{testsupport::IdentityPEM(), alpn, nullptr});
    to = ln->Addr();
    if (l.relay) {
      auto sl = SimLink::Open(to, l.Way(1), l.Way(2));
      if (!sl.ok()) std::abort();
      link = std::move(*sl);
      to = link->Addr();
    }
    viewer_ep = *Endpoint::Open("127.0.0.1:0");
  }
  // A connection: the viewer's end and the host's.
  std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Connect() {
    auto [ctx, cancel] = WithTimeout(Context(), 20s);
    auto v = viewer_ep->Dial(ctx, to, TlsConfig{testsupport::IdentityPEM(), {"vorla/1"}, nullptr});
    auto h = ln->Accept(ctx);
    cancel();
    if (!v.ok() || !h.ok()) std::abort();
    return {*v, *h};
  }
};

// Sends streams of n bytes host to viewer, one at a time, each complete on arrival.
class BulkPipe {
 public:
  BulkPipe(std::shared_ptr<Conn> host, std::shared_ptr<Conn> viewer, size_t n)
      : host_(std::move(host)), viewer_(std::move(viewer)), data_(n, 0x5a) {
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(1 << 20);
      for (;;) {
        auto s = viewer_->AcceptUniStream(ctx_);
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
  // Stops the reader; the connection stays open for whoever comes next.
  ~BulkPipe() {
    cancel_();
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
  std::pair<Context, Canceler> cc_ = WithCancel(Context());
  Context ctx_ = cc_.first;
  Canceler cancel_ = cc_.second;
  std::thread reader_;
};

// count streams of n bytes per iteration.
void BM_Streams(benchmark::State& state, const Link& l, size_t n, int count) {
  Rig rig(l);
  auto [viewer, host] = rig.Connect();
  BulkPipe pipe(host, viewer, n);
  for (auto _ : state) {
    for (int i = 0; i < count; i++) {
      if (!pipe.Send()) {
        state.SkipWithError("transfer failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count *
                          static_cast<int64_t>(n));
}

void BM_ControlRoundTrip(benchmark::State& state, const Link& l) {
  Rig rig(l);
  auto [viewer_ctrl, host_ctrl] = rig.Connect();
  auto [viewer_bulk, host_bulk] = rig.Connect();
  auto [ctx, cancel] = WithTimeout(Context(), 20s);
  auto vs = *viewer_ctrl->OpenStreamSync(ctx);
  std::vector<uint8_t> hello(22, 1), answer(10, 2);
  if (vs->Write(hello)) state.SkipWithError("write failed");
  auto hs = *host_ctrl->AcceptStream(ctx);
  cancel();
  std::thread echo([&] {
    std::vector<uint8_t> in(22);
    // The first message opened the stream; answer it and every later one.
    for (;;) {
      if (ReadFull(*hs, in)) return;
      if (hs->Write(answer)) return;
    }
  });

  // Bulk pictures on the second connection for the whole measurement, in every
  // repetition: each has fresh connections.
  std::atomic<bool> stop{false};
  std::atomic<int> bulk_streams{0};
  std::thread bulk([&] {
    BulkPipe pipe(host_bulk, viewer_bulk, 8u << 20);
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

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double RssMiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * 4096.0 / (1 << 20);
}

// Bytes the allocator has handed out and not had back, over all arenas.
double HeapMiB() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20);
}

// BM_StatelessAnswer/<kind>: the work of answering one new client's Initial without
// keeping any state: "refuse" a CONNECTION_REFUSED close (what a listener does
// beyond its handshake bounds or its admission check), "retry" a Retry packet with
// a fresh address-validation token (what it would do to make a client prove its
// address before any handshake work).
void BM_StatelessAnswer(benchmark::State& state, bool retry) {
  const testsupport::Bytes scid(8, 0x33);
  testsupport::InitialSpec in;
  in.scid = scid;
  in.dcid.assign(16, 0x44);
  in.frames = testsupport::CryptoFrame(
      0, testsupport::ClientHello({{"vorla/1"}, testsupport::ClientTransportParams(scid)}));
  const testsupport::Bytes d = testsupport::ProtectClientInitial(in);
  auto from = quic::sys::Resolve("127.0.0.1:50000", false);
  if (!from.ok()) std::abort();
  uint8_t secret[32];
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, secret, sizeof secret);
  uint8_t out[1500];
  for (auto _ : state) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) std::abort();
    ngtcp2_ssize n;
    if (!retry) {
      n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid,
                                               NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    } else {
      ngtcp2_cid rscid;
      rscid.datalen = 18;
      (void)gnutls_rnd(GNUTLS_RND_NONCE, rscid.data, rscid.datalen);
      uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
      auto now = static_cast<ngtcp2_tstamp>(Clock::now().time_since_epoch().count());
      ngtcp2_ssize tl = ngtcp2_crypto_generate_retry_token(
          token, secret, sizeof secret, hd.version, from->sa(), from->len, &rscid, &hd.dcid, now);
      if (tl < 0) std::abort();
      n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &rscid, &hd.dcid, token,
                                    static_cast<size_t>(tl));
    }
    if (n <= 0) std::abort();
    benchmark::DoNotOptimize(n);
  }
}

enum class FloodMode { Open, Spread, Refused, Retry };

void BM_HandshakeFlood(benchmark::State& state, FloodMode mode) {
  const bool refuse = mode == FloodMode::Refused;
  const int count = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  TlsConfig tls{testsupport::IdentityPEM(), {"vorla/1", "vorla"}, nullptr};
  if (refuse) tls.admit = [](std::string_view, bool) { return Admission::Refuse; };
  if (mode == FloodMode::Retry) tls.admit = [](std::string_view, bool) { return Admission::Validate; };
  Options opts;  // the product's handshake timeout
  auto ln = Listen("127.0.0.1:0", tls, opts);
  if (!ln.ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  // Nothing is ever accepted (no handshake finishes); Accept runs as the host's would.
  std::thread acceptor([l = *ln] {
    for (;;) {
      auto c = l->Accept(Context());
      if (!c.ok()) return;
      (*c)->CloseWithError(1, "refused");
    }
  });
  auto flood = testsupport::InitialFlood::Open((*ln)->Addr(), mode == FloodMode::Spread ? 200 : 1);
  if (!flood.ok()) {
    state.SkipWithError(flood.error().message().c_str());
    return;
  }

  double host_ms = 0, share = 0, rss0 = 0, rss_sent = 0, rss_end = 0, rss_trim = 0;
  double heap0 = 0, heap_sent = 0, heap_end = 0;
  for (auto _ : state) {
    rss0 = RssMiB();
    heap0 = HeapMiB();
    double p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    double d0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto start = Clock::now();
    flood->Send(count, rate);
    double sending = std::chrono::duration<double>(Clock::now() - start).count();
    rss_sent = RssMiB();
    heap_sent = HeapMiB();
    std::this_thread::sleep_for(opts.handshake_timeout + 2s);
    double host = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0) -
                  (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - d0);
    rss_end = RssMiB();
    heap_end = HeapMiB();
    // What the allocator keeps beyond that is cached or fragmented, not held.
    malloc_trim(0);
    rss_trim = RssMiB();
    host_ms = host * 1000 / count;
    share = host / sending;
  }
  (*ln)->Close();
  acceptor.join();
  state.counters["host_cpu_ms_per_hs"] = host_ms;
  state.counters["host_core_share"] = share;
  state.counters["rss_before_MiB"] = rss0;
  state.counters["rss_sent_MiB"] = rss_sent;
  state.counters["rss_after_MiB"] = rss_end;
  state.counters["rss_trimmed_MiB"] = rss_trim;
  state.counters["heap_before_MiB"] = heap0;
  state.counters["heap_sent_MiB"] = heap_sent;
  state.counters["heap_after_MiB"] = heap_end;
}

}  // namespace

int main(int argc, char** argv) {
  for (bool retry : {false, true}) {
    benchmark::RegisterBenchmark(retry ? "BM_StatelessAnswer/retry" : "BM_StatelessAnswer/refuse",
                                 [retry](benchmark::State& s) { BM_StatelessAnswer(s, retry); })
        ->Unit(benchmark::kMicrosecond);
  }
  for (auto [name, mode] : {std::pair{"BM_HandshakeFlood/open", FloodMode::Open},
                            std::pair{"BM_HandshakeFlood/spread", FloodMode::Spread},
                            std::pair{"BM_HandshakeFlood/refused", FloodMode::Refused},
                            std::pair{"BM_HandshakeFlood/retry", FloodMode::Retry}}) {
    benchmark::RegisterBenchmark(name, [mode = mode](benchmark::State& s) { BM_HandshakeFlood(s, mode); })
        ->Args({1000, 50})
        ->Args({mode == FloodMode::Retry ? 4000 : 1100, mode == FloodMode::Retry ? 2000 : 11000})
        ->UseRealTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
  }
  for (const Link& l : Links) {
    std::string suffix = std::string("/") + l.name;
    benchmark::RegisterBenchmark(("BM_UniStream/8MiB" + suffix).c_str(),
                                 [&l](benchmark::State& s) { BM_Streams(s, l, 8u << 20, 1); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(l.relay ? 1.0 : 2.0);
    benchmark::RegisterBenchmark(("BM_Pictures/50x256KiB" + suffix).c_str(),
                                 [&l](benchmark::State& s) { BM_Streams(s, l, 256u << 10, 50); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark(("BM_ControlRoundTrip" + suffix).c_str(),
                                 [&l](benchmark::State& s) { BM_ControlRoundTrip(s, l); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(l.relay ? 200 : 5000);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
