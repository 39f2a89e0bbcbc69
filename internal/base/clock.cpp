#include "base/clock.h"

#include <algorithm>

namespace vl {

namespace {

class realTime final : public TimeSource {
 public:
  TimePoint Now() const override { return Clock::now(); }
  std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration d) override {
    return vl::WithTimeout(parent, d);
  }

 protected:
  bool wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, const Context& ctx,
            std::optional<TimePoint> until, PredRef pred) override {
    return ctx.Wait(cv, lk, pred, until);
  }
};

int64_t ticks(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

TimeSource& RealTime() {
  static realTime clock;
  return clock;
}

ManualTime::ManualTime(TimePoint start) : now_(ticks(start)) {}

TimePoint ManualTime::Now() const { return TimePoint(Duration(now_.load())); }

void ManualTime::Advance(Duration d) {
  if (d > Duration::zero()) AdvanceTo(Now() + d);
}

void ManualTime::AdvanceTo(TimePoint t) {
  std::vector<Canceler> due;
  {
    std::lock_guard lk(mu_);
    if (ticks(t) <= now_.load()) return;
    now_.store(ticks(t));
    auto keep = std::partition(timers_.begin(), timers_.end(),
                               [&](const Timer& tm) { return tm.at > t; });
    for (auto it = keep; it != timers_.end(); ++it) due.push_back(std::move(it->cancel));
    timers_.erase(keep, timers_.end());
    kickLocked();
  }
  // Outside the lock: ending a context runs its waiters' stop callbacks.
  for (const Canceler& c : due) c.Cancel(ErrDeadlineExceeded);
}

std::pair<Context, Canceler> ManualTime::WithTimeout(const Context& parent, Duration d) {
  auto [ctx, cancel] = WithCancel(parent);
  if (d <= Duration::zero()) {
    cancel.Cancel(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  std::lock_guard lk(mu_);
  timers_.push_back(Timer{Now() + d, cancel});
  return {ctx, cancel};
}

void ManualTime::kickLocked() {
  for (Waiter* w : waiters_) {
    // Taking the waiter's mutex orders this wake-up after its last look at the
    // time: either it sees the new time, or it is already blocked on cv.
    { std::lock_guard g(*w->mu); }
    w->cv->notify_all();
  }
}

bool ManualTime::blockedLocked(const Waiter& w) const {
  std::lock_guard g(*w.mu);
  if (w.pred()) return false;
  if (w.ctx->Done()) return false;
  return !(w.until && ticks(*w.until) <= now_.load());
}

bool ManualTime::wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                      const Context& ctx, std::optional<TimePoint> until, PredRef pred) {
  auto due = [&] { return until && ticks(*until) <= now_.load(); };
  if (pred()) return true;
  if (ctx.Done() || due()) return false;

  // Registration takes mu_, which must never be waited for while holding lk's
  // mutex (the clock takes that one while holding mu_).
  Waiter self{&cv, lk.mutex(), &ctx, until, pred};
  lk.unlock();
  {
    std::lock_guard g(mu_);
    waiters_.push_back(&self);
  }
  changed_.notify_all();
  lk.lock();

  ctx.Wait(cv, lk, [&] { return pred() || due(); });

  lk.unlock();
  {
    std::lock_guard g(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  }
  changed_.notify_all();
  lk.lock();
  return pred();
}

bool ManualTime::AwaitBlocked(size_t n, Duration limit) {
  const TimePoint give_up = Clock::now() + limit;
  std::unique_lock lk(mu_);
  for (;;) {
    size_t blocked = 0;
    for (const Waiter* w : waiters_) {
      if (blockedLocked(*w)) ++blocked;
    }
    if (blocked >= n) return true;
    // A wait whose predicate turned true leaves the list when it wakes, which
    // notifies changed_; so does every new wait.
    if (changed_.wait_until(lk, give_up) == std::cv_status::timeout) return false;
  }
}

std::optional<TimePoint> ManualTime::NextDeadline() const {
  std::lock_guard lk(mu_);
  std::optional<TimePoint> next;
  for (const Waiter* w : waiters_) next = Earliest(next, w->until);
  return next;
}

}  // namespace vl
