// The portable part of the controller channel's platform layer; the rest is in
// platform_posix.cpp and platform_win.cpp.
#include "hostd/platform.h"

namespace vl::hostd {

Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  auto n = readFd(fd_, buf);
  if (!n) return n.error();
  if (*n == 0) return ErrEOF;
  return *n;
}

void CleanupDone::Fire() {
  {
    std::lock_guard lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool CleanupDone::Wait(TimeSource& t, Duration limit) {
  std::unique_lock lk(mu_);
  return t.WaitUntil(cv_, lk, Context(), t.Now() + limit, [&] { return fired_; });
}

CleanupDone& ProcessCleanup() {
  // Never destroyed: a console handler may still wait on it while the process exits.
  static CleanupDone* done = new CleanupDone();
  return *done;
}

void OnConsoleEvent(ConsoleEvent ev, const std::function<void()>& notify, CleanupDone& done, TimeSource& t) {
  notify();
  if (ev == ConsoleEvent::Close) (void)done.Wait(t, CloseGrace);
}

}  // namespace vl::hostd
