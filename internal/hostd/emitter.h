// How the host reports events: the Emitter interface, and LineEmitter, which
// writes them as JSON Lines to a controller that may stop reading at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/stream.h"
#include "hostd/event.h"

namespace vl::hostd {

// Where every part of the host reports its events. Emit may be called from many
// tasks at once and must not block its caller for long.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(const Event& ev) = 0;
};

// The reasons LineEmitter gives when it takes the controller for gone.
inline constexpr std::string_view GoneWriteTimeout = "write-timeout";
inline constexpr std::string_view GoneWriteFailed = "write-failed";

inline constexpr Duration DefaultWriteTimeout = std::chrono::seconds(30);
// Lines waiting for the writer before Emit has to wait for room.
inline constexpr size_t LineQueueLen = 1024;

// Writes each event as one line through a queue of LineQueueLen lines, on a
// writer task of its own, so a slow controller does not pace the host until the
// queue is full. A write that blocks longer than the timeout (seen by a watchdog
// task), a write that fails, or an Emit that waited the timeout for room in a full
// queue make the emitter take the controller for gone: onGone is called once with
// GoneWriteTimeout or GoneWriteFailed. Events are still accepted afterwards;
// after a failed write they are discarded unwritten.
class LineEmitter final : public Emitter {
 public:
  using GoneFunc = std::function<void(std::string_view reason)>;

  // Starts the writer and the watchdog. A timeout of zero or less means
  // DefaultWriteTimeout; onGone may be empty. onGone runs on the writer, the
  // watchdog or an emitting task, outside the lock that Emit and Close take; it
  // should hand the reason on without waiting (calling Close from it would wait
  // for a writer that is busy calling it).
  LineEmitter(std::shared_ptr<Writer> w, Duration timeout, GoneFunc onGone);
  // Closes, then ends the watchdog. A writer still stuck in a write after
  // Close's wait is left to finish on its own; onGone is not called once the
  // destructor has started.
  ~LineEmitter() override;
  LineEmitter(const LineEmitter&) = delete;
  LineEmitter& operator=(const LineEmitter&) = delete;

  // Queues the event's line. Waits only while the queue is full: for room, for
  // Close, or for the timeout (the line is then dropped and the controller taken
  // for gone). Dropped unwritten after Close.
  void Emit(const Event& ev) override;

  // Stops taking events and lets the writer drain what is queued, waiting for it
  // at most the timeout. An Emit waiting for room gives up at once. Calling it
  // again returns at once.
  void Close();

  Duration timeout() const { return timeout_; }

 private:
  struct core;  // what the writer task shares, and may outlive the emitter with
  static void write(std::shared_ptr<core> c);
  static void watch(std::shared_ptr<core> c);

  const Duration timeout_;
  std::shared_ptr<core> c_;
  // Close waits until no Emit is inside the queue. A count under a plain mutex
  // does this rather than std::shared_mutex, whose MinGW form (winpthreads'
  // rwlock) is known to deadlock now and then.
  std::mutex mu_;
  std::condition_variable idle_;  // emitting_ fell to 0
  int emitting_ = 0;              // Emits past the closed_ check; guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::jthread writer_, watchdog_;
};

std::unique_ptr<LineEmitter> NewLineEmitter(std::shared_ptr<Writer> w, Duration timeout,
                                            LineEmitter::GoneFunc onGone);

}  // namespace vl::hostd
