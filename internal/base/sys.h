// The thin layer over operating-system services that the portable code uses.
// Everything platform-specific in base sits behind these declarations.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"

namespace vl::sys {

// The environment variable's value; empty when unset.
std::string GetEnv(const char* name);

// The separator between path elements on this platform.
char PathSeparator();

// The user's configuration directory (XDG_CONFIG_HOME or ~/.config on Linux, the
// roaming application-data folder on Windows).
Result<std::string> UserConfigDir();

// The user's local (not roaming) application-data folder: %LOCALAPPDATA% on
// Windows, and the same variable where someone has set it elsewhere; empty when
// there is none.
std::string LocalAppDataDir();

// Makes a new directory under the system's temporary directory whose name is
// prefix followed by a random suffix.
Result<std::string> MakeTempDir(std::string_view prefix);

// Removes path and everything below it; a missing path is not an error.
Error RemoveAll(const std::string& path);

// The computer's host name.
Result<std::string> HostName();

// Puts the calling thread one step below normal scheduling priority (5 nice levels
// on Linux, THREAD_PRIORITY_BELOW_NORMAL on Windows), for bulk work such as tile
// coding that must not keep the threads carrying input and acknowledgements
// waiting for a core. Threads it starts later inherit the priority.
Error LowerThreadPriority();

// Local wall-clock time broken down, with microseconds.
struct LocalTime {
  int year, month, day, hour, minute, second, micro;
};
LocalTime Local(std::chrono::system_clock::time_point t);

// A writer over a file descriptor (1 = standard output, 2 = standard error). Each
// Write is one write call where the system allows it, retried only for what a
// partial write left.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
};

std::shared_ptr<Writer> Stderr();
std::shared_ptr<Writer> Stdout();

}  // namespace vl::sys
