// A viewer session under load: the synthetic video scene (every pixel changes every
// picture) served through Serve.
//
// BM_SessionVideo: over loopback QUIC to an in-process viewer that decodes and acks
// every update, as fast as acks allow (rate 120).
// BM_SessionPump: the same session over a transport that drops the updates and acks
// each at once, to show the session's own cost without QUIC and the viewer.
//
// Counters per update: "allocs" in the whole process, "pump_allocs" in the session's
// own task (the pump; with QUIC this includes the transport's stream and copy of
// the update), "payload" bytes.
//
//   build/release/bench/session_bench --benchmark_min_time=3
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "alloc_count.h"
#include "base/sys.h"
#include "remote/session.h"
#include "remote/session_internal.h"
#include "remote/testviewer_test.h"
#include "synth/synth.h"
#include "testsupport/identity.h"
#include "testsupport/pipe.h"

namespace {

using namespace std::chrono_literals;
namespace remote = vl::remote;

class NullInjector final : public vl::input::Injector {
 public:
  vl::Error Inject(const vl::input::Input&) override { return vl::Error(); }
};

std::shared_ptr<vl::tile::Source> videoScene(int w, int h) {
  auto s = vl::synth::NewScene(vl::synth::Scene::Video, w, h);
  if (!s) std::abort();
  return std::shared_ptr<vl::tile::Source>(std::move(*s));
}

remote::Options hostOptions() {
  remote::Options o;
  o.FPS = remote::MaxFPS;
  o.Check = [](std::string_view, std::string_view, std::string_view) {
    return vl::trust::CheckResult{vl::trust::Verdict::Verified, vl::Error()};
  };
  return o;
}

// Counts allocations between construction and report.
class Allocs {
 public:
  Allocs() : all_(vl::bench::allocs.all.load()), pump_(vl::bench::allocs.tagged.load()) {}
  void report(benchmark::State& st) const {
    st.counters["allocs"] = benchmark::Counter(static_cast<double>(vl::bench::allocs.all.load() - all_),
                                               benchmark::Counter::kAvgIterations);
    st.counters["pump_allocs"] = benchmark::Counter(
        static_cast<double>(vl::bench::allocs.tagged.load() - pump_), benchmark::Counter::kAvgIterations);
  }

 private:
  int64_t all_, pump_;
};

// ---- over QUIC ----

struct QuicSession {
  QuicSession(int w, int h) {
    auto [c, cancel] = vl::WithCancel(vl::Context());
    ctx = c;
    stop = cancel;
    auto dir = vl::sys::MakeTempDir("vl-session-bench-");
    if (!dir) std::abort();
    auto id = vl::trust::Identity(*dir);
    (void)vl::sys::RemoveAll(*dir);
    if (!id) std::abort();
    auto l = remote::listen("127.0.0.1:0", 1, *id);
    if (!l) std::abort();
    listener = *l;
    host = std::thread([this, w, h] {
      auto conn = listener->Accept(ctx);
      if (!conn) return;
      vl::bench::tagAllocs = true;
      (void)remote::Serve(ctx, *conn, videoScene(w, h), std::make_shared<NullInjector>(), nullptr,
                          hostOptions());
    });
    const std::string pem = vl::testsupport::IdentityPEM();
    auto v = remote::testing::Viewer::Connect(ctx, listener->Addr(), id->Fingerprint(), pem, 1,
                                              vl::proto::HelloV1{1, {}, "", "bench"});
    if (!v) std::abort();
    viewer = std::move(*v);
    // The first updates grow the buffers that later ones reuse.
    for (int i = 0; i < 10; ++i) next();
  }
  ~QuicSession() {
    stop();
    viewer->conn->CloseWithError(0, "");
    host.join();
  }
  void next() {
    if (!viewer->Next(ctx)) std::abort();
  }

  vl::Context ctx;
  vl::Canceler stop;
  std::shared_ptr<vl::quic::Listener> listener;
  std::thread host;
  std::unique_ptr<remote::testing::Viewer> viewer;
};

// Each run sets up a session of its own (outside the timing) and measures the
// updates that follow its first few.
void BM_SessionVideo(benchmark::State& st, int w, int h) {
  QuicSession s(w, h);
  size_t bytes = 0;
  Allocs allocs;
  for (auto _ : st) {
    s.next();
    bytes += s.viewer->lastPayload;
  }
  allocs.report(st);
  st.SetItemsProcessed(st.iterations());
  st.counters["payload"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

// ---- over a transport that acks at once ----

// The viewer's end of the control stream and the picture streams in one: every
// update is counted and acknowledged as soon as it is closed.
class AckingConn final : public vl::quic::Connection, public remote::sessionTransport {
 public:
  AckingConn() {
    auto [host, viewer] = vl::testsupport::NewPipePair();
    control_ = std::make_shared<control>(host);
    viewer_ = viewer;
    update_ = std::make_shared<update>(this);
    if (remote::codecV1().writeHello(*viewer_, {1, {}, "", "bench"})) std::abort();
  }

  std::string RemoteAddr() const override { return "192.0.2.1:1"; }
  void CloseWithError(uint64_t code, std::string_view reason) override {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(mu_);
      if (cause_.Ended()) return;
      cause_ = {vl::quic::CloseCause::Kind::Application, code, std::string(reason), false};
      run.swap(onEnd_);
    }
    viewer_->in().CloseWithError(vl::quic::ErrConnClosed, true);
    viewer_->out().CloseWithError(vl::quic::ErrConnClosed, true);
    for (auto& fn : run) fn();
    cv_.notify_all();
  }
  vl::quic::CloseCause Cause() const override {
    std::lock_guard lk(mu_);
    return cause_;
  }
  vl::Result<std::shared_ptr<remote::controlStream>> acceptControl(const vl::Context&) override {
    return std::shared_ptr<remote::controlStream>(control_);
  }
  vl::Result<std::shared_ptr<remote::updateStream>> openUpdate() override {
    return std::shared_ptr<remote::updateStream>(update_);
  }
  std::string alpn() const override { return "vorla/1"; }
  std::vector<std::vector<uint8_t>> peerCertificates() const override { return {{1, 2, 3}}; }
  void onEnded(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    onEnd_.push_back(std::move(fn));
  }

  // Waits for the update after the last one waited for; its payload size.
  size_t next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sent_ > taken_ || cause_.Ended(); });
    ++taken_;
    return payload_;
  }

 private:
  class control final : public remote::controlStream {
   public:
    explicit control(std::shared_ptr<vl::testsupport::PipeEnd> p) : p_(std::move(p)) {}
    vl::Result<size_t> Read(std::span<uint8_t> buf) override { return p_->Read(buf); }
    vl::Error Write(std::span<const uint8_t> data) override { return p_->Write(data); }
    void SetReadDeadline(std::optional<vl::TimePoint>) override {}

   private:
    std::shared_ptr<vl::testsupport::PipeEnd> p_;
  };
  class update final : public remote::updateStream {
   public:
    explicit update(AckingConn* c) : c_(c) {}
    vl::Error Write(std::span<const uint8_t> data) override {
      seq_ = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
      size_ = data.size() - vl::proto::PictureHeaderSize;
      return vl::Error();
    }
    vl::Error Close() override { return c_->acked(seq_, size_); }
    void CancelWrite(uint64_t) override {}
    void SetWriteDeadline(std::optional<vl::TimePoint>) override {}

   private:
    AckingConn* c_;
    uint32_t seq_ = 0;
    size_t size_ = 0;
  };

  vl::Error acked(uint32_t seq, size_t size) {
    // The viewer's work, though it runs in the session's task here: not counted as
    // the pump's.
    vl::bench::tagAllocs = false;
    vl::Error err = remote::codecV1().writeAck(*viewer_, seq);
    vl::bench::tagAllocs = true;
    if (err) return err;
    {
      std::lock_guard lk(mu_);
      ++sent_;
      payload_ = size;
    }
    cv_.notify_all();
    return vl::Error();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  vl::quic::CloseCause cause_;
  std::vector<std::function<void()>> onEnd_;
  std::shared_ptr<control> control_;
  std::shared_ptr<vl::testsupport::PipeEnd> viewer_;
  std::shared_ptr<update> update_;
  uint64_t sent_ = 0, taken_ = 0;
  size_t payload_ = 0;
};

struct PumpSession {
  PumpSession(int w, int h) : conn(std::make_shared<AckingConn>()) {
    auto [c, cancel] = vl::WithCancel(vl::Context());
    ctx = c;
    stop = cancel;
    host = std::thread([this, w, h] {
      vl::bench::tagAllocs = true;
      (void)remote::Serve(ctx, conn, videoScene(w, h), std::make_shared<NullInjector>(), nullptr,
                          hostOptions());
    });
    for (int i = 0; i < 10; ++i) conn->next();
  }
  ~PumpSession() {
    stop();
    host.join();
  }

  std::shared_ptr<AckingConn> conn;
  vl::Context ctx;
  vl::Canceler stop;
  std::thread host;
};

void BM_SessionPump(benchmark::State& st, int w, int h) {
  PumpSession s(w, h);
  size_t bytes = 0;
  Allocs allocs;
  for (auto _ : st) bytes += s.conn->next();
  allocs.report(st);
  st.SetItemsProcessed(st.iterations());
  st.counters["payload"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_SessionVideo/1920x1080", BM_SessionVideo, 1920, 1080)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SessionPump/1920x1080", BM_SessionPump, 1920, 1080)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
