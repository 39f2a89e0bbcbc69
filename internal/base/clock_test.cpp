/*
 * Drives the manual clock from the test's thread while a second thread waits on a Board, then
 * checks the real clock with the same kind of wait. The manual tests call AwaitBlocked before they
 * move time or raise the flag, so the outcome does not depend on thread scheduling.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace vl {
namespace {

using namespace std::chrono_literals;

// What a waiter shares with the threads that wake it.
struct Board {
  std::mutex mu;
  std::condition_variable_any cv;
  bool flag = false;

  void raise() {
    {
      // The flag changes under the mutex that the wait's predicate is read under, so a waiter
      // cannot miss it between its check and its sleep.
      std::lock_guard lk(mu);
      flag = true;
    }
    cv.notify_all();
  }
};

TEST(ManualTime, WaitEndsWhenTheClockReachesItsLimitAndNotBefore) {
  ManualTime clk;
  Board b;
  const TimePoint start = clk.Now();
  std::atomic<bool> done{false};
  // Starts as the opposite of the expected result, so the final check shows that the wait wrote
  // it.
  bool got = true;
  std::thread t([&] {
    std::unique_lock lk(b.mu);
    got = clk.WaitUntil(b.cv, lk, Context(), start + 3s, [&] { return b.flag; });
    done = true;
  });
  // Until the wait has registered with the clock, NextDeadline would have nothing to report.
  ASSERT_TRUE(clk.AwaitBlocked(1));
  EXPECT_EQ(clk.NextDeadline(), start + 3s);
  clk.Advance(2999ms);
  ASSERT_TRUE(clk.AwaitBlocked(1));  // still waiting: its time has not come
  EXPECT_FALSE(done);
  clk.Advance(1ms);
  t.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(clk.Now(), start + 3s);
}

TEST(ManualTime, WaitEndsOnItsPredicateAndOnItsContext) {
  ManualTime clk;
  Board b;
  auto [ctx, cancel] = WithCancel(Context());
  bool byFlag = false, byCtx = true;
  std::thread t([&, ctx = ctx] {
    std::unique_lock lk(b.mu);
    byFlag = clk.WaitUntil(b.cv, lk, ctx, std::nullopt, [&] { return b.flag; });
    // The wait returns with b.mu held, so the flag can be cleared here; left set, it would end the
    // second wait at once.
    b.flag = false;
    byCtx = clk.WaitUntil(b.cv, lk, ctx, std::nullopt, [&] { return b.flag; });
  });
  ASSERT_TRUE(clk.AwaitBlocked(1));
  EXPECT_EQ(clk.NextDeadline(), std::nullopt);
  b.raise();
  ASSERT_TRUE(clk.AwaitBlocked(1));  // the second wait
  cancel();
  t.join();
  EXPECT_TRUE(byFlag);
  EXPECT_FALSE(byCtx);
}

TEST(ManualTime, TimeoutContextEndsWithTheDeadlineErrorWhenTheClockGetsThere) {
  ManualTime clk;
  auto [parent, cancelParent] = WithCancel(Context());
  auto [ctx, cancel] = clk.WithTimeout(parent, 10s);
  clk.Advance(9s);
  EXPECT_FALSE(ctx.Done());
  clk.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));

  auto [other, cancelOther] = clk.WithTimeout(parent, 10s);
  cancelParent();
  EXPECT_TRUE(Is(other.Err(), ErrCanceled));
  // A zero timeout ends the context inside WithTimeout, without any move of the clock.
  auto [zero, cancelZero] = clk.WithTimeout(Context(), 0s);
  EXPECT_TRUE(Is(zero.Err(), ErrDeadlineExceeded));
}

TEST(ManualTime, NeverGoesBack) {
  ManualTime clk;
  const TimePoint t = clk.Now();
  clk.Advance(-1s);
  clk.AdvanceTo(t - 1s);
  EXPECT_EQ(clk.Now(), t);
}

TEST(ManualTime, AwaitBlockedGivesUpWhenNobodyWaits) {
  ManualTime clk;
  EXPECT_FALSE(clk.AwaitBlocked(1, 10ms));
}

TEST(RealTime, WaitEndsAtItsLimitOrOnItsPredicate) {
  TimeSource& clk = RealTime();
  Board b;
  std::unique_lock lk(b.mu);
  EXPECT_FALSE(clk.WaitUntil(b.cv, lk, Context(), clk.Now(), [&] { return b.flag; }));
  // This thread holds b.mu, so raise() cannot set the flag until the wait below releases it.
  std::thread t([&] { b.raise(); });
  EXPECT_TRUE(clk.WaitUntil(b.cv, lk, Context(), std::nullopt, [&] { return b.flag; }));
  lk.unlock();
  t.join();
}

}  // namespace
}  // namespace vl
