// POSIX: the signal handler only writes a byte to a pipe; a watcher thread reads it
// and cancels the context outside the handler.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "interrupt.h"

namespace vl::probecli {

namespace {
std::atomic<int> gWakeFd{-1};

void onInterrupt(int) {
  const int fd = gWakeFd.load();
  if (fd >= 0) {
    const char b = 'i';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}
}  // namespace

struct interruptScope::state {
  int fds[2] = {-1, -1};
  struct sigaction old {};
  bool installed = false;
  std::thread watcher;
};

interruptScope::interruptScope(const Context& parent) : st_(std::make_unique<state>()) {
  Canceler cancel;
  std::tie(ctx_, cancel) = WithCancel(parent);
  if (::pipe(st_->fds) != 0) return;  // no interrupt handling, the default stays
  ::fcntl(st_->fds[1], F_SETFL, O_NONBLOCK);
  gWakeFd.store(st_->fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  st_->installed = ::sigaction(SIGINT, &sa, &st_->old) == 0;
  const int rfd = st_->fds[0];
  st_->watcher = std::thread([rfd, cancel] {
    char b;
    while (::read(rfd, &b, 1) == 1) {
      if (b == 'q') return;
      cancel();
    }
  });
}

interruptScope::~interruptScope() {
  if (st_->installed) ::sigaction(SIGINT, &st_->old, nullptr);
  gWakeFd.store(-1);
  if (st_->watcher.joinable()) {
    const char q = 'q';
    [[maybe_unused]] ssize_t n = ::write(st_->fds[1], &q, 1);
    st_->watcher.join();
  }
  for (int fd : st_->fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace vl::probecli
