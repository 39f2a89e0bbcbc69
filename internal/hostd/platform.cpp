// The only file of the controller channel that knows which operating system it
// runs on. POSIX first, then Windows.
#include "hostd/platform.h"

#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace vl::hostd {

#ifndef _WIN32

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

Result<size_t> readFd(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Errorf("hostd: read: {}", std::strerror(errno));
  }
}

void closeFd(int fd) { ::close(fd); }

int64_t ProcessID() { return static_cast<int64_t>(::getpid()); }

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void NotifyInterrupts(std::function<void()> fn) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked here and in every task started later; the watcher takes them with sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, fn = std::move(fn)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) fn();
    }
  }).detach();
}

#else

void blockBrokenPipe() {}

Result<std::pair<int, int>> osPipe() {
  int fds[2];
  if (::_pipe(fds, 65536, _O_BINARY) != 0) return Errorf("hostd: pipe: {}", std::strerror(errno));
  return std::pair<int, int>{fds[0], fds[1]};
}

Result<size_t> readFd(int fd, std::span<uint8_t> buf) {
  const unsigned n = buf.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(buf.size());
  int got = ::_read(fd, buf.data(), n);
  if (got < 0) return Errorf("hostd: read: {}", std::strerror(errno));
  return static_cast<size_t>(got);
}

void closeFd(int fd) { ::_close(fd); }

int64_t ProcessID() { return static_cast<int64_t>(::_getpid()); }

void IgnoreBrokenPipe() {}

namespace {
std::function<void()>* interruptFn = nullptr;
BOOL WINAPI onConsoleEvent(DWORD) {
  std::thread([] { (*interruptFn)(); }).detach();
  return TRUE;
}
}  // namespace

void NotifyInterrupts(std::function<void()> fn) {
  interruptFn = new std::function<void()>(std::move(fn));
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

#endif

Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  auto n = readFd(fd_, buf);
  if (!n) return n.error();
  if (*n == 0) return ErrEOF;
  return *n;
}

}  // namespace vl::hostd
