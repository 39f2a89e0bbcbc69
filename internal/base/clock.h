// Time as rules read it: the monotonic clock in the programs, a clock that tests move
// by hand so that rules about seconds (pacing, idle rates, timeouts) run in virtual
// time, deterministically and without sleeping.
//
// Waiting for "the first of several things" goes through the clock too: the waiter
// holds a mutex and a condition variable that everything it waits for notifies, and
// the clock bounds the wait by its own notion of time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"

namespace vl {

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual TimePoint Now() const = 0;

  // Waits on cv, with lk held on entry and on return, until pred() holds, ctx ends
  // or this clock reaches until (none: no time limit). Returns pred(). Whoever makes
  // pred() true changes its state under lk's mutex and then notifies cv; pred must
  // only read that state.
  template <typename Pred>
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 const Context& ctx, std::optional<TimePoint> until, Pred pred) {
    return wait(cv, lk, ctx, until, PredRef{&pred, [](const void* p) {
                                              return (*static_cast<const Pred*>(p))();
                                            }});
  }

  // A child of parent that also ends (with ErrDeadlineExceeded) once this clock
  // reaches now + d.
  virtual std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration d) = 0;

 protected:
  // A borrowed predicate, so that waits allocate nothing.
  struct PredRef {
    const void* obj;
    bool (*call)(const void*);
    bool operator()() const { return call(obj); }
  };
  virtual bool wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                    const Context& ctx, std::optional<TimePoint> until, PredRef pred) = 0;
};

// The monotonic clock of the machine; one value serves the whole process.
TimeSource& RealTime();

// A clock that stands still until a test moves it. Moving it wakes every wait whose
// time has come and ends every context made by its WithTimeout whose time has come.
// Safe from any thread; Now never blocks, so it may be read under any lock.
class ManualTime final : public TimeSource {
 public:
  // Starts at start (by default an arbitrary instant well after the epoch).
  explicit ManualTime(TimePoint start = TimePoint() + std::chrono::hours(1));
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  TimePoint Now() const override;
  std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration d) override;

  // Moves the clock forward by d (a negative d changes nothing).
  void Advance(Duration d);
  // Moves the clock to t, unless it is already later.
  void AdvanceTo(TimePoint t);

  // Waits (in real time, at most limit) until at least n waits are blocked on this
  // clock with nothing to end them: their predicate false, their context live and
  // their time not come. Tests use it to know that the threads under test have done
  // everything that the clock's current time allows. False when limit passed first.
  bool AwaitBlocked(size_t n, Duration limit = std::chrono::seconds(10));
  // The earliest time limit of the waits blocked now; none when no wait has one.
  std::optional<TimePoint> NextDeadline() const;

 protected:
  bool wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, const Context& ctx,
            std::optional<TimePoint> until, PredRef pred) override;

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    std::mutex* mu;
    const Context* ctx;
    std::optional<TimePoint> until;
    PredRef pred;
  };
  struct Timer {
    TimePoint at;
    Canceler cancel;
  };

  // Wakes every registered wait. mu_ is held; each waiter's mutex is taken in turn,
  // which no waiter holds while it takes mu_.
  void kickLocked();
  bool blockedLocked(const Waiter& w) const;

  std::atomic<int64_t> now_;  // ns since TimePoint's epoch
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a wait started or ended
  std::vector<Waiter*> waiters_;
  std::vector<Timer> timers_;
};

}  // namespace vl
