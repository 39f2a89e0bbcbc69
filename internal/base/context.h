// Cancellation scopes with optional deadlines, and the small queues tasks talk through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace vl {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrClosed;            // "base: closed"
extern const Error ErrTimeout;           // "i/o timeout"

// The earlier of two optional instants.
std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b);

class Canceler;

// A cancellation scope. Copies share one state; a default-constructed Context is the
// background scope, which never ends. Cancelling a parent cancels every child made
// from it; a child's deadline is never later than its parent's.
class Context {
 public:
  Context() = default;
  static Context Background() { return Context(); }

  // Cancelled, or the deadline has passed.
  bool Done() const;
  // Empty while live; otherwise the cancel cause (ErrCanceled unless one was given)
  // or ErrDeadlineExceeded.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // Stops on cancellation (its own or a parent's). A deadline alone does not stop
  // it: waits combine the token with Deadline(), as Wait does.
  std::stop_token Token() const;

  // Waits on cv (with lk held) until pred() holds, the context ends or until passes.
  // Returns pred(). Whoever makes pred() true must notify cv.
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lk, Pred pred,
            std::optional<TimePoint> until = std::nullopt) const {
    auto dl = Earliest(until, Deadline());
    std::stop_token tok = Token();
    if (dl) return cv.wait_until(lk, tok, *dl, std::move(pred));
    return cv.wait(lk, tok, std::move(pred));
  }

  // Blocks until the context ends or until passes; true when the context ended.
  bool WaitDone(std::optional<TimePoint> until = std::nullopt) const;
  // Sleeps for d unless the context ends first; true when the whole time passed.
  bool SleepFor(Duration d) const;

 private:
  friend class Canceler;
  friend std::pair<Context, Canceler> WithDeadlineOpt(const Context&, std::optional<TimePoint>);
  struct State;
  explicit Context(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Ends a context made by WithCancel/WithDeadline/WithTimeout. Calling it again (or
// after the deadline) changes nothing: the first cause stays.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const { Cancel(Error()); }
  // Cancels with this cause (ErrCanceled when empty).
  void Cancel(Error cause) const;

 private:
  friend std::pair<Context, Canceler> WithDeadlineOpt(const Context&, std::optional<TimePoint>);
  explicit Canceler(std::shared_ptr<Context::State> st) : st_(std::move(st)) {}
  std::shared_ptr<Context::State> st_;
};

std::pair<Context, Canceler> WithDeadlineOpt(const Context& parent, std::optional<TimePoint> dl);
inline std::pair<Context, Canceler> WithCancel(const Context& parent) {
  return WithDeadlineOpt(parent, std::nullopt);
}
inline std::pair<Context, Canceler> WithDeadline(const Context& parent, TimePoint dl) {
  return WithDeadlineOpt(parent, dl);
}
inline std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration d) {
  return WithDeadlineOpt(parent, Clock::now() + d);
}

// A one-shot event: once fired it stays fired.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // True when fired; false when the context ended or until passed first.
  bool Wait(const Context& ctx = Context(), std::optional<TimePoint> until = std::nullopt) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

// A bounded FIFO queue between tasks. Close wakes every waiter; after Close, sends
// fail and receives drain what is left, then fail with ErrClosed.
template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Queues v when there is room; false when full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room. Error: the context's, or ErrClosed.
  Error Send(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    ctx.Wait(cv_, lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return ErrClosed;
    if (q_.size() >= cap_) return ctx.Err() ? ctx.Err() : ErrTimeout;
    q_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return Error();
  }

  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      std::lock_guard lk(mu_);
      if (q_.empty()) return out;
      out.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  // Waits for an item. Error: the context's, ErrTimeout when until passed, or
  // ErrClosed once closed and drained.
  Result<T> Recv(const Context& ctx = Context(), std::optional<TimePoint> until = std::nullopt) {
    std::unique_lock lk(mu_);
    ctx.Wait(cv_, lk, [&] { return closed_ || !q_.empty(); }, until);
    if (q_.empty()) {
      if (closed_) return ErrClosed;
      if (Error e = ctx.Err()) return e;
      return ErrTimeout;
    }
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace vl
