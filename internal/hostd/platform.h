// The few operating-system calls the controller channel needs, kept apart so the
// rest of the module is portable: POSIX here, Windows (mingw-w64) in the same file.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"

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

}  // namespace vl::hostd
