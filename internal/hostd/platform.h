// The few operating-system calls the controller channel needs, kept apart so the
// rest of the module is portable: platform_posix.cpp and platform_win.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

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

// Makes every write to a pipe whose reader has gone fail with an error, in every
// thread of the process, instead of ending it (POSIX: SIGPIPE is ignored).
void IgnoreBrokenPipe();

// Calls fn on a task of its own each time the process gets an interrupt or a
// termination request (Ctrl+C, Ctrl+Break, SIGINT, SIGTERM, SIGHUP, a closed
// console), which then no longer ends the process. Call it once, before any other
// task starts, so that every task inherits the same handling.
void NotifyInterrupts(std::function<void()> fn);

// A Reader over a file descriptor (0 = standard input); the end of input is ErrEOF.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

}  // namespace vl::hostd
