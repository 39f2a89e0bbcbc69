#include "hostd/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vl::hostd {
namespace {

using namespace std::chrono_literals;

// The console handler on its own task, as Windows calls it.
struct handlerRun {
  handlerRun(ConsoleEvent ev, CleanupDone& done, TimeSource& t)
      : task([&, ev] {
          OnConsoleEvent(ev, [&] { notified.store(true); }, done, t);
          returned.store(true);
        }) {}
  std::atomic<bool> notified{false}, returned{false};
  std::jthread task;
};

// Windows ends the process as soon as the handler of a close, log-off or shutdown
// event returns, so that handler holds on until the clean-up is done, within the
// time Windows allows; an interrupt's handler returns at once.
TEST(ConsoleEventTest, CloseWaitsForTheCleanupWithinCloseGraceAndInterruptDoesNot) {
  {
    ManualTime t;
    CleanupDone done;
    bool notified = false;
    OnConsoleEvent(ConsoleEvent::Interrupt, [&] { notified = true; }, done, t);
    EXPECT_TRUE(notified);
    EXPECT_FALSE(t.NextDeadline().has_value());
  }
  {  // the clean-up finishes in time
    ManualTime t;
    CleanupDone done;
    handlerRun h(ConsoleEvent::Close, done, t);
    ASSERT_TRUE(t.AwaitBlocked(1));
    EXPECT_TRUE(h.notified.load()) << "the stop starts before the wait";
    EXPECT_EQ(t.NextDeadline(), t.Now() + CloseGrace);
    t.Advance(CloseGrace - 1ns);
    ASSERT_TRUE(t.AwaitBlocked(1));
    EXPECT_FALSE(h.returned.load());
    done.Fire();
    h.task.join();
    EXPECT_TRUE(h.returned.load());
  }
  {  // it does not: the handler gives up at CloseGrace
    ManualTime t;
    CleanupDone done;
    handlerRun h(ConsoleEvent::Close, done, t);
    ASSERT_TRUE(t.AwaitBlocked(1));
    t.Advance(CloseGrace);
    h.task.join();
    EXPECT_TRUE(h.returned.load());
  }
  {  // done before the event came
    ManualTime t;
    CleanupDone done;
    done.Fire();
    OnConsoleEvent(ConsoleEvent::Close, [] {}, done, t);
  }
}

}  // namespace
}  // namespace vl::hostd
