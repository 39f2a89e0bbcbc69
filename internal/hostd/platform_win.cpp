// The Windows side (mingw-w64) of the controller channel's operating-system calls.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "hostd/platform.h"

namespace vl::hostd {

// Windows reports a write to a pipe whose reader has gone as an error already.
void blockBrokenPipe() {}

Result<std::pair<int, int>> osPipe() {
  int fds[2];
  // Not inheritable: a process started meanwhile (Wine starts a console host for
  // a program's first output) would otherwise hold the other end open.
  if (::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) != 0) {
    return Errorf("hostd: pipe: {}", std::strerror(errno));
  }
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

bool InputIsConsole() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void IgnoreBrokenPipe() {}

namespace {
std::function<void()>* interruptFn = nullptr;
BOOL WINAPI onConsoleEvent(DWORD type) {
  const bool ends = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  OnConsoleEvent(
      ends ? ConsoleEvent::Close : ConsoleEvent::Interrupt,
      [] { std::thread([] { (*interruptFn)(); }).detach(); }, ProcessCleanup(), RealTime());
  return TRUE;
}
}  // namespace

void NotifyInterrupts(std::function<void()> fn) {
  interruptFn = new std::function<void()>(std::move(fn));
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace vl::hostd
