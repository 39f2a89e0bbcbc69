#include "hostd/emitter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sys.h"
#include "hostd/platform.h"

namespace vl::hostd {
namespace {

using namespace std::chrono_literals;

// Long enough that only a real fault makes a wait in a test run out.
constexpr Duration patience = 20s;

Event message(std::string text) {
  Event e;
  e.Event = "warning";
  e.Message = std::move(text);
  return e;
}

// Records what the emitter reports about the controller.
class goneLog {
 public:
  LineEmitter::GoneFunc func() {
    return [this](std::string_view reason) {
      {
        std::lock_guard lk(mu_);
        reasons_.emplace_back(reason);
        if (reasons_.size() == 1) first_ = Clock::now();
      }
      reported_.Fire();
    };
  }
  // The first reason, once one came (empty when none came in time).
  std::string waitFirst() {
    if (!reported_.Wait(Context(), Clock::now() + patience)) return "";
    std::lock_guard lk(mu_);
    return reasons_.front();
  }
  TimePoint firstAt() {
    std::lock_guard lk(mu_);
    return first_;
  }
  std::vector<std::string> reasons() {
    std::lock_guard lk(mu_);
    return reasons_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reasons_;
  TimePoint first_{};
  Signal reported_;
};

// A controller in memory: keeps every write, and can hold writes at a gate.
class fakeController final : public Writer {
 public:
  explicit fakeController(bool gated = false) : open_(!gated) {}

  Error Write(std::span<const uint8_t> data) override {
    entered_.Fire();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
    writes_.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    lk.unlock();
    cv_.notify_all();
    return Error();
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until the writer is inside its first write.
  bool waitEntered() { return entered_.Wait(Context(), Clock::now() + patience); }
  // Waits until n lines have been written.
  bool waitWrites(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, patience, [&] { return writes_.size() >= n; });
  }
  std::vector<std::string> writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  std::vector<std::string> writes_;
  Signal entered_;
};

// Passes writes on, counting them and noting when the latest one started.
class watchedWriter final : public Writer {
 public:
  explicit watchedWriter(std::shared_ptr<Writer> inner) : inner_(std::move(inner)) {}
  Error Write(std::span<const uint8_t> data) override {
    {
      std::lock_guard lk(mu_);
      ++calls_;
      lastStart_ = Clock::now();
    }
    return inner_->Write(data);
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  TimePoint lastStart() {
    std::lock_guard lk(mu_);
    return lastStart_;
  }

 private:
  std::shared_ptr<Writer> inner_;
  std::mutex mu_;
  int calls_ = 0;
  TimePoint lastStart_{};
};

TEST(LineEmitter, LinesFromManyTasksArriveWholeAndInOrder) {
  auto ctl = std::make_shared<fakeController>();
  goneLog gone;
  auto em = NewLineEmitter(ctl, 0s, gone.func());
  EXPECT_EQ(em->timeout(), DefaultWriteTimeout);
  constexpr int taskCount = 6, each = 400;  // more than the queue holds
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < taskCount; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) em->Emit(message(std::to_string(t) + " " + std::to_string(i)));
      });
    }
  }
  em->Close();
  const std::vector<std::string> writes = ctl->writes();
  ASSERT_EQ(writes.size(), size_t{taskCount * each});
  std::vector<int> next(taskCount, 0);
  for (const std::string& w : writes) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(w.c_str(), R"({"event":"warning","message":"%d %d"})", &t, &i), 2) << w;
    ASSERT_EQ(w, EncodeEvent(message(std::to_string(t) + " " + std::to_string(i))));
    EXPECT_EQ(i, next[t]++) << "task " << t << " out of order";
  }
  EXPECT_TRUE(gone.reasons().empty());
}

TEST(LineEmitter, CloseDrainsTheQueueAndThenDropsEvents) {
  auto ctl = std::make_shared<fakeController>(/*gated=*/true);
  auto em = NewLineEmitter(ctl, 1h, nullptr);
  for (int i = 0; i < 10; ++i) em->Emit(message(std::to_string(i)));
  ASSERT_TRUE(ctl->waitEntered());
  std::jthread closer([&] { em->Close(); });
  ctl->open();
  closer.join();
  em->Emit(message("late"));
  em->Close();  // again: returns at once
  const std::vector<std::string> writes = ctl->writes();
  ASSERT_EQ(writes.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(writes[i], EncodeEvent(message(std::to_string(i))));
}

// A controller that stops reading: the pipe fills, a write blocks, and the
// watchdog reports it once the write has taken the timeout (and not much more).
TEST(LineEmitter, PipeWhoseReaderStopsReading) {
  auto p = osPipe();
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto [rfd, wfd] = *p;
  auto out = std::make_shared<watchedWriter>(std::make_shared<sys::FdWriter>(wfd));
  goneLog gone;
  const Duration timeout = 400ms;
  auto em = NewLineEmitter(out, timeout, gone.func());
  const std::string big(4096, 'x');
  for (int i = 0; i < 100; ++i) em->Emit(message(big));  // 400 KiB: far more than a pipe holds

  EXPECT_EQ(gone.waitFirst(), GoneWriteTimeout);
  const Duration took = gone.firstAt() - out->lastStart();
  EXPECT_GE(took, timeout / 2) << "reported before the write had taken the timeout";
  EXPECT_LE(took, timeout + timeout / 4) << "reported late";
  EXPECT_LT(out->calls(), 100);

  closeFd(rfd);  // now the stuck write fails (without a SIGPIPE ending the test)
  em->Close();
  em.reset();
  closeFd(wfd);
  EXPECT_EQ(gone.reasons(), std::vector<std::string>{std::string(GoneWriteTimeout)});
}

// A controller whose end of the pipe is closed: the first write fails, and later
// lines are discarded without another write.
TEST(LineEmitter, PipeWhoseReaderClosed) {
  for (bool withCallback : {true, false}) {
    auto p = osPipe();
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto [rfd, wfd] = *p;
    closeFd(rfd);
    auto out = std::make_shared<watchedWriter>(std::make_shared<sys::FdWriter>(wfd));
    goneLog gone;
    auto em = NewLineEmitter(out, 1h, withCallback ? gone.func() : nullptr);
    em->Emit(message("first"));
    if (withCallback) {
      EXPECT_EQ(gone.waitFirst(), GoneWriteFailed);
    }
    for (int i = 0; i < 5; ++i) em->Emit(message("later"));
    em->Close();
    EXPECT_EQ(out->calls(), 1);
    em.reset();
    closeFd(wfd);
    if (withCallback) {
      EXPECT_EQ(gone.reasons().size(), 1u);
    }
  }
}

// A full queue: Emit waits for room at most the timeout, then drops its line.
TEST(LineEmitter, FullQueueDropsTheLineAfterTheTimeout) {
  auto ctl = std::make_shared<fakeController>(/*gated=*/true);
  goneLog gone;
  auto em = NewLineEmitter(ctl, 50ms, gone.func());
  em->Emit(message("0"));
  ASSERT_TRUE(ctl->waitEntered());  // line 0 is in the stuck write, out of the queue
  for (size_t i = 1; i <= LineQueueLen; ++i) em->Emit(message(std::to_string(i)));
  em->Emit(message("dropped"));  // returns after the timeout
  EXPECT_EQ(gone.waitFirst(), GoneWriteTimeout);
  ctl->open();
  // Close waits for the drain only as long as the timeout, which a slow machine
  // may need for 1024 lines.
  ASSERT_TRUE(ctl->waitWrites(LineQueueLen + 1));
  em->Close();
  const std::vector<std::string> writes = ctl->writes();
  ASSERT_EQ(writes.size(), LineQueueLen + 1);
  EXPECT_EQ(writes.back(), EncodeEvent(message(std::to_string(LineQueueLen))));
  EXPECT_EQ(gone.reasons().size(), 1u);
}

// Close makes an Emit that waits for room give up at once, whatever the timeout.
TEST(LineEmitter, CloseReleasesAnEmitWaitingForRoom) {
  auto ctl = std::make_shared<fakeController>(/*gated=*/true);
  auto em = NewLineEmitter(ctl, 1h, nullptr);
  em->Emit(message("0"));
  ASSERT_TRUE(ctl->waitEntered());
  for (size_t i = 1; i <= LineQueueLen; ++i) em->Emit(message(std::to_string(i)));
  auto waiting = std::async(std::launch::async, [&] { em->Emit(message("waits")); });
  std::jthread closer([&] { em->Close(); });
  EXPECT_EQ(waiting.wait_for(patience), std::future_status::ready);
  ctl->open();
  closer.join();
  EXPECT_EQ(ctl->writes().size(), LineQueueLen + 1);
}

// Close waits for a stuck writer only as long as the timeout.
TEST(LineEmitter, CloseGivesUpOnAStuckWrite) {
  auto ctl = std::make_shared<fakeController>(/*gated=*/true);
  goneLog gone;
  auto em = NewLineEmitter(ctl, 20ms, gone.func());
  em->Emit(message("stuck"));
  em->Emit(message("queued"));
  ASSERT_TRUE(ctl->waitEntered());
  auto closing = std::async(std::launch::async, [&] { em->Close(); });
  EXPECT_EQ(closing.wait_for(patience), std::future_status::ready);
  ctl->open();
  em.reset();
}

}  // namespace
}  // namespace vl::hostd
