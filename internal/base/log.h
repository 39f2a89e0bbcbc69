// Line loggers: every line is one write, whole lines never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/stream.h"

namespace vl {

class Logger {
 public:
  enum class Stamp {
    TimeOfDayMicros,  // 09:30:12.004518
    DateTime,         // 2026/12/15 09:30:12
  };
  using Now = std::function<std::chrono::system_clock::time_point()>;

  Logger(std::shared_ptr<Writer> out, std::string prefix, Stamp stamp, Now now = nullptr);

  // prefix, the stamp, a blank, msg, and a line feed unless msg ends with one.
  void Print(std::string_view msg);

  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<Writer> out_;
  std::string prefix_;
  Stamp stamp_;
  Now now_;
  std::mutex mu_;
};

// The host's log on standard error: "vl-host: 09:30:12.004518 message".
std::shared_ptr<Logger> NewHostLogger(std::shared_ptr<Writer> out);

}  // namespace vl
