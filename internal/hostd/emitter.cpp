#include "hostd/emitter.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/scope.h"
#include "hostd/platform.h"

namespace vl::hostd {

namespace {

// Start times of writes are taken from the monotonic clock, so that setting the
// wall clock cannot make a healthy write look stuck (or a stuck one healthy).
int64_t nowNanos() {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return ns == 0 ? 1 : ns;  // 0 means "no write in progress"
}

}  // namespace

struct LineEmitter::core {
  std::shared_ptr<Writer> w;
  Duration timeout{};
  Chan<std::string> ch{LineQueueLen};
  Context quitCtx;  // ends when Close raises quit
  Canceler quit;    // raising it again changes nothing
  Signal done;      // the writer has finished

  // The watchdog sleeps on wcv until a write starts, then until that write's
  // deadline; the writer takes wmu only to publish a start.
  std::mutex wmu;
  std::condition_variable_any wcv;
  std::atomic<int64_t> writing{0};  // start of the write in progress (ns), 0 when none

  std::atomic<bool> reported{false};  // gone has been reported
  std::mutex cbMu;                    // held while onGone runs
  GoneFunc onGone;                    // guarded by cbMu; emptied by the destructor

  void gone(std::string_view reason) {
    if (reported.exchange(true)) return;
    std::lock_guard lk(cbMu);
    if (onGone) onGone(reason);
  }
};

LineEmitter::LineEmitter(std::shared_ptr<Writer> w, Duration timeout, GoneFunc onGone)
    : timeout_(timeout > Duration::zero() ? timeout : DefaultWriteTimeout),
      c_(std::make_shared<core>()) {
  c_->w = std::move(w);
  c_->timeout = timeout_;
  c_->onGone = std::move(onGone);
  auto [ctx, cancel] = WithCancel(Context());
  c_->quitCtx = ctx;
  c_->quit = cancel;
  writer_ = std::jthread(&LineEmitter::write, c_);
  watchdog_ = std::jthread(&LineEmitter::watch, c_);
}

LineEmitter::~LineEmitter() {
  {
    std::lock_guard lk(c_->cbMu);
    c_->onGone = nullptr;
  }
  Close();
  watchdog_.join();  // quit is raised: it ends at once
  // A writer that has not finished by now is stuck in a write to a controller
  // that does not read; it owns what it uses and ends when that write returns.
  if (c_->done.Fired()) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

void LineEmitter::Emit(const Event& ev) {
  std::string line = EncodeEvent(ev);
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    ++emitting_;
  }
  bool timedOut = false;
  {
    AtExit leave{[this] {
      std::lock_guard lk(mu_);
      if (--emitting_ == 0 && closed_) idle_.notify_all();  // only Close waits for it
    }};
    if (c_->ch.TrySend(line)) return;
    // Full: wait for room, but give up on Close or after the timeout.
    auto [ctx, cancel] = WithTimeout(c_->quitCtx, timeout_);
    Error err = c_->ch.Send(ctx, std::move(line));
    cancel();
    timedOut = err && Is(err, ErrDeadlineExceeded);
  }
  if (timedOut) c_->gone(GoneWriteTimeout);
}

void LineEmitter::Close() {
  c_->quit();
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    // quit is raised, so an Emit waiting for room is on its way out.
    idle_.wait(lk, [this] { return emitting_ == 0; });
    c_->ch.Close();
  }
  c_->done.Wait(Context(), Clock::now() + timeout_);
}

void LineEmitter::write(std::shared_ptr<core> c) {
  blockBrokenPipe();
  bool failed = false;
  for (;;) {
    Result<std::string> line = c->ch.Recv();
    if (!line) break;  // closed and drained
    if (failed) continue;
    {
      std::lock_guard lk(c->wmu);
      c->writing.store(nowNanos());
    }
    c->wcv.notify_all();
    Error err = c->w->Write(AsBytes(*line));
    c->writing.store(0);
    if (err) {
      failed = true;
      c->gone(GoneWriteFailed);
    }
  }
  c->done.Fire();
}

void LineEmitter::watch(std::shared_ptr<core> c) {
  std::unique_lock lk(c->wmu);
  while (!c->quitCtx.Done()) {
    const int64_t start = c->writing.load();
    if (start == 0) {
      c->quitCtx.Wait(c->wcv, lk, [&] { return c->writing.load() != 0; });
      continue;
    }
    const TimePoint deadline =
        TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(start))) +
        c->timeout;
    const bool moved =
        c->quitCtx.Wait(c->wcv, lk, [&] { return c->writing.load() != start; }, deadline);
    if (!moved && !c->quitCtx.Done()) {
      lk.unlock();
      c->gone(GoneWriteTimeout);
      return;
    }
  }
}

std::unique_ptr<LineEmitter> NewLineEmitter(std::shared_ptr<Writer> w, Duration timeout,
                                             LineEmitter::GoneFunc onGone) {
  return std::make_unique<LineEmitter>(std::move(w), timeout, std::move(onGone));
}

}  // namespace vl::hostd
