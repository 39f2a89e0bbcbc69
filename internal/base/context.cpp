/*
 * Implements scopes as shared states, each holding a first cause, an optional deadline and a stop
 * source. Cancelling stores the cause and then stops the source, which wakes waits and runs the
 * links that carry the cause to child scopes. Deadlines are instead compared with the clock
 * whenever a scope is asked.
 */
#include "base/context.h"

#include <thread>

namespace vl {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrClosed = Error::Sentinel("base: closed");
const Error ErrTimeout = Error::Sentinel("i/o timeout");

std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

struct Context::State {
  std::stop_source src;
  std::optional<TimePoint> deadline;
  mutable std::mutex mu;
  Error cause;  // set once, before src is stopped
  // Keeps the parent's state alive and forwards its cancellation to this scope.
  std::shared_ptr<State> parent;
  // Declared last and so destroyed first: its destructor unregisters the callback, or waits for
  // one running on another thread, while the states it uses still exist.
  std::optional<std::stop_callback<std::function<void()>>> link;

  void cancel(Error why) {
    {
      std::lock_guard lk(mu);
      if (cause) return;
      cause = why ? std::move(why) : ErrCanceled;
    }
    // Runs the children's links on this thread, and they lock this mu to read cause, so it must be
    // released by now.
    src.request_stop();
  }
  Error err() const {
    {
      std::lock_guard lk(mu);
      if (cause) return cause;
    }
    if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded;
    return Error();
  }
};

bool Context::Done() const { return st_ && static_cast<bool>(st_->err()); }
Error Context::Err() const { return st_ ? st_->err() : Error(); }
std::optional<TimePoint> Context::Deadline() const {
  return st_ ? st_->deadline : std::nullopt;
}
std::stop_token Context::Token() const { return st_ ? st_->src.get_token() : std::stop_token(); }

bool Context::WaitDone(std::optional<TimePoint> until) const {
  if (!st_) {
    if (!until) {
      // The background scope never ends: a plain wait would be forever.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_until(*until);
    return false;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Nobody notifies this private cv; only the stop token or the time limit ends the wait. The
  // predicate is constantly false, so Done() gives the answer.
  Wait(cv, lk, [] { return false; }, until);
  return Done();
}

bool Context::SleepFor(Duration d) const {
  return !WaitDone(Clock::now() + d);
}

void Canceler::Cancel(Error cause) const {
  if (st_) st_->cancel(std::move(cause));
}

std::pair<Context, Canceler> WithDeadlineOpt(const Context& parent, std::optional<TimePoint> dl) {
  auto st = std::make_shared<Context::State>();
  // Asking for an hour under a parent with 30 ms left yields the parent's deadline.
  st->deadline = Earliest(dl, parent.Deadline());
  if (parent.st_) {
    st->parent = parent.st_;
    // Plain pointers, because a shared pointer to st inside its own link would keep it alive
    // forever; st->parent keeps par valid.
    Context::State* raw = st.get();
    Context::State* par = parent.st_.get();
    // Runs at once when the parent has already ended.
    st->link.emplace(par->src.get_token(), std::function<void()>([raw, par] {
                       Error why;
                       {
                         std::lock_guard lk(par->mu);
                         why = par->cause;
                       }
                       raw->cancel(why);
                     }));
  }
  return {Context(st), Canceler(st)};
}

void Signal::Fire() {
  {
    std::lock_guard lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool Signal::Wait(const Context& ctx, std::optional<TimePoint> until) const {
  std::unique_lock lk(mu_);
  // Returns the predicate's value, so a signal that has fired gives true even when ctx has already
  // ended.
  return ctx.Wait(cv_, lk, [&] { return fired_; }, until);
}

}  // namespace vl
