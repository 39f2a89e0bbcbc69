// The only file of the controller channel that knows which operating system it
// runs on. POSIX first, then Windows.
#include "hostd/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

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

#endif

}  // namespace vl::hostd
