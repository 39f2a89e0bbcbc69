// The POSIX side of the controller channel's operating-system calls.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "hostd/platform.h"

namespace vl::hostd {

void blockBrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::pair<int, int>> osPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return Errorf("hostd: pipe: {}", std::strerror(errno));
  return std::pair<int, int>{fds[0], fds[1]};
}

// An empty buf can yield 0 as well, which FdReader::Read turns into ErrEOF, so buf needs room for
// at least one byte.
Result<size_t> readFd(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // EINTR means a signal handler ran before any byte arrived; nothing was lost, so the read is
    // simply repeated.
    if (errno != EINTR) return Errorf("hostd: read: {}", std::strerror(errno));
  }
}

void closeFd(int fd) { ::close(fd); }

int64_t ProcessID() { return static_cast<int64_t>(::getpid()); }

bool InputIsConsole() { return ::isatty(0) == 1; }

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void NotifyInterrupts(std::function<void()> fn) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked here and in every task started later; the watcher takes them with sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached and endless, so it owns copies of set and fn that outlive this call.
  std::thread([set, fn = std::move(fn)] {
    for (;;) {
      int sig = 0;
      // fn runs on this one thread, so calls never overlap; a signal arriving meanwhile stays
      // pending until the next sigwait, and repeats of it can merge into one call.
      if (sigwait(&set, &sig) == 0) fn();
    }
  }).detach();
}

}  // namespace vl::hostd
