/*
 * Exercises scopes, the bounded queue, the one-shot signal and stream reads over an in-memory
 * pipe. Other threads supply the cancellations, sends and firings that end blocking calls, and are
 * joined before the objects they use go away. Time here is real, so expected timeouts are a few
 * milliseconds long, while the one-hour limits are there to be cut short.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/stream.h"
#include "testsupport/pipe.h"

namespace vl {
namespace {

using testsupport::NewPipePair;

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.SleepFor(1ms));
}

TEST(Context, CancelReachesChildrenAndKeepsFirstCause) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  // The hour is far off, so only the cancellation passed down through child can end this scope
  // during the test.
  auto [grandchild, unused] = WithTimeout(child, 1h);
  Error why("host stopped");
  cancelParent.Cancel(why);
  cancelParent();  // a second cancel changes nothing
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(parent.Err(), why));
  EXPECT_TRUE(Is(grandchild.Err(), why));
  cancelChild();
  EXPECT_TRUE(Is(child.Err(), why));
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  // Linking to a parent that has already stopped runs the link at once, so the child has its cause
  // before WithCancel returns.
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(Context, DeadlineIsInheritedAndReported) {
  auto [parent, c1] = WithTimeout(Context(), 30ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // Returns false after about 30 ms: the child took over the parent's deadline, and nobody has to
  // cancel anything.
  EXPECT_FALSE(child.SleepFor(1h));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  // The captured copy shares its state with cancel, so calling it ends ctx in the main thread.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitDone());
  t.join();
}

// A cancellation whose wake-up is still running while the wait it ended returns:
// the wait has to let go of its cancellation hook then. The C++ runtime's
// atomic-wait path did that with a wake-up that could be lost, which hung such a
// wait for good every few hundred races on Windows. Many races, so a lost wake-up
// shows as a hang here.
TEST(Context, WaitsEndedByCancelReturnEveryTime) {
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithCancel(Context());
    std::mutex mu;
    std::condition_variable_any cv;
    std::thread waiter([&ctx = ctx, &mu, &cv] {
      std::unique_lock lk(mu);
      // Nothing notifies cv and the predicate stays false, so only the stop request can end this
      // wait.
      ctx.Wait(cv, lk, [] { return false; });
    });
    // Lets the cancellation land before, during or after the start of the wait, varying from round
    // to round.
    std::this_thread::yield();
    cancel();
    waiter.join();
    ASSERT_TRUE(ctx.Done()) << "race " << i;
  }
}

TEST(Chan, BoundedFifoWithCloseAndDrain) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  // Closing refused the 4 but kept what was queued: 1 and 2 still come out in order, and only then
  // does ErrClosed appear.
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.TryRecv(), 2);
  EXPECT_TRUE(Is(ch.Recv().error(), ErrClosed));
}

TEST(Chan, RecvEndsWithContextOrTimeout) {
  Chan<int> ch(1);
  // The context is still live when the 5 ms pass, so the error is ErrTimeout; below, the limit
  // belongs to the context and its own error is reported.
  EXPECT_TRUE(Is(ch.Recv(Context(), Clock::now() + 5ms).error(), ErrTimeout));
  auto [ctx, cancel] = WithTimeout(Context(), 5ms);
  EXPECT_TRUE(Is(ch.Recv(ctx).error(), ErrDeadlineExceeded));
  // With room for one item the send need not meet the receiver: either side may run first.
  std::thread t([&] { EXPECT_TRUE(ch.Send(Context(), 7).ok()); });
  EXPECT_EQ(*ch.Recv(), 7);
  t.join();
}

TEST(Signal, FiresOnceForAllWaiters) {
  Signal s;
  EXPECT_FALSE(s.Wait(Context(), Clock::now() + 1ms));
  std::thread t([&] { s.Fire(); });
  EXPECT_TRUE(s.Wait());
  t.join();
  EXPECT_TRUE(s.Fired());
}

TEST(Stream, ReadFullIsAllOrNothing) {
  struct Case {
    std::string data;
    bool close;
    size_t want;
    // Null when the read should succeed.
    const Error* err;
  };
  const Case cases[] = {
      {"abcd", true, 4, nullptr},
      {"", true, 4, &ErrEOF},
      {"ab", true, 4, &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    auto [a, b] = NewPipePair();
    ASSERT_TRUE(a->Write(AsBytes(c.data)).ok());
    // Ends the stream, so a read of 4 bytes meets the end after none ("") or after two ("ab"),
    // which are reported as different errors.
    if (c.close) a->CloseWrite();
    std::vector<uint8_t> buf(c.want);
    Error err = ReadFull(*b, buf);
    if (c.err == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(std::string(buf.begin(), buf.end()), c.data);
    } else {
      EXPECT_TRUE(Is(err, *c.err)) << c.data << ": " << err.message();
    }
  }
}

TEST(Stream, PipeErrorReachesReaderAfterData) {
  auto [a, b] = NewPipePair();
  ASSERT_TRUE(a->Write(AsBytes("x")).ok());
  Error reset("quic: stream reset");
  // Set on the reading side after "x" was written: that byte is still delivered, then the reader
  // and the writer both get this error.
  b->in().CloseWithError(reset);
  uint8_t one[4];
  // Read may return less than the buffer holds, here 1 of 4 bytes, where ReadFull would go on for
  // the rest.
  EXPECT_EQ(*b->Read(one), 1u);
  EXPECT_TRUE(Is(b->Read(one).error(), reset));
  EXPECT_TRUE(Is(a->Write(AsBytes("y")), reset));
}

}  // namespace
}  // namespace vl
