/*
 * Builds each log line as one string, prefix, stamp, message and line feed, and hands it to the
 * shared writer in a single call.
 */
#include "base/log.h"

#include "base/sys.h"

namespace vl {

Logger::Logger(std::shared_ptr<Writer> out, std::string prefix, Stamp stamp, Now now)
    : out_(std::move(out)), prefix_(std::move(prefix)), stamp_(stamp), now_(std::move(now)) {
  // Calling an empty std::function throws, so a logger made without a clock gets the system one.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::Print(std::string_view msg) {
  sys::LocalTime t = sys::Local(now_());
  std::string line = prefix_;
  if (stamp_ == Stamp::TimeOfDayMicros) {
    line += fmt::format("{:02}:{:02}:{:02}.{:06} ", t.hour, t.minute, t.second, t.micro);
  } else {
    line += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
  }
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  // Taken after the line is built, so threads format in parallel; two lines may therefore come out
  // in the opposite order of their stamps.
  std::lock_guard lk(mu_);
  // A logger has nowhere to report its own write failure.
  (void)out_->Write(AsBytes(line));
}

std::shared_ptr<Logger> NewHostLogger(std::shared_ptr<Writer> out) {
  return std::make_shared<Logger>(std::move(out), "vl-host: ", Logger::Stamp::TimeOfDayMicros);
}

}  // namespace vl
