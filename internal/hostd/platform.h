// The few operating-system calls the controller channel needs, kept apart so the
// rest of the module is portable: platform_posix.cpp and platform_win.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/stream.h"

namespace vl::hostd {

// Makes a write on the calling thread to a pipe whose reader has gone fail with
// an error instead of ending the process (POSIX raises SIGPIPE for it; the signal
// is blocked for this thread only, so it stays pending and is never delivered).
// Windows reports such writes as errors anyway.
void blockBrokenPipe();

// An anonymous pipe of the operating system as file descriptors {read, write}, in
// binary mode.
Result<std::pair<int, int>> osPipe();
// Reads what is there (at least one byte, waiting for it); 0 at the end of input.
Result<size_t> readFd(int fd, std::span<uint8_t> buf);
void closeFd(int fd);

// This process's id.
int64_t ProcessID();

// Whether standard input is an interactive console (a terminal), where a person
// types, rather than a pipe or file a controller writes.
bool InputIsConsole();

// Makes every write to a pipe whose reader has gone fail with an error, in every
// thread of the process, instead of ending it (POSIX: SIGPIPE is ignored).
void IgnoreBrokenPipe();

// Calls fn on a task of its own each time the process gets an interrupt or a
// termination request (Ctrl+C, Ctrl+Break, SIGINT, SIGTERM, SIGHUP, a closed
// console), which then no longer ends the process. Call it once, before any other
// task starts, so that every task inherits the same handling.
void NotifyInterrupts(std::function<void()> fn);

// The kinds of console event that matter to the handler: an interrupt (Ctrl+C,
// Ctrl+Break) leaves the process alone once the handler returns; closing the
// console window, logging off and shutting down end it as soon as the handler
// returns, clean-up done or not.
enum class ConsoleEvent { Interrupt, Close };

// How long the handler of a Close event waits for the clean-up; Windows gives a
// handler 5 s before it ends the process anyway.
inline constexpr Duration CloseGrace = std::chrono::seconds(4);

// Raised once the main task has finished its clean-up ("stopped" written, the
// backend released, a temporary state directory removed).
class CleanupDone {
 public:
  void Fire();
  // True when fired; false when the clock reached now + limit first.
  bool Wait(TimeSource& t, Duration limit);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

// The process's CleanupDone: main fires it when realMain has returned.
CleanupDone& ProcessCleanup();

// What the console handler does with one event: notify starts the stop (without
// blocking), then, for Close only, the handler waits for done, at most CloseGrace
// on t, before it returns.
void OnConsoleEvent(ConsoleEvent ev, const std::function<void()>& notify, CleanupDone& done, TimeSource& t);

// A Reader over a file descriptor (0 = standard input); the end of input is ErrEOF.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

}  // namespace vl::hostd
