/*
 * Starts an Xvfb child and learns its display number through a pipe. The child inherits the write
 * end and reports the number on it once it is ready, so reading a full line doubles as the wait
 * for startup. The Xvfb object owns the process and ends it in its destructor, first politely and
 * then by force.
 */
#include "testsupport/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/scope.h"

namespace vl::testsupport {

namespace {

// Waits for the child to end within timeout; true when it was reaped.
bool reapWithin(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is no child left to wait for, so it
    // counts as ended.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(10 * 1000);
  }
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::Start(const Options& opts) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("testsupport: xvfb: pipe: {}", std::strerror(errno));
  AtExit closeRead{[&] { close(fds[0]); }};

  std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset"};
  for (size_t i = 0; i < opts.screens.size(); i++) {
    const Screen& s = opts.screens[i];
    args.push_back("-screen");
    args.push_back(std::to_string(i));
    args.push_back(std::to_string(s.width) + "x" + std::to_string(s.height) + "x" + std::to_string(s.depth));
  }
  args.insert(args.end(), opts.extra.begin(), opts.extra.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    close(fds[1]);
    return Errorf("testsupport: xvfb: fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    // The write end must survive exec; Xvfb's own chatter goes nowhere.
    fcntl(fds[1], F_SETFD, 0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp("Xvfb", argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // While the parent held a write end, the read below would never see end of file if Xvfb died
  // early.
  close(fds[1]);

  // From here on an early return destroys x, which ends and reaps the child.
  std::unique_ptr<Xvfb> x(new Xvfb());
  x->pid_ = pid;
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The number may arrive in parts, so only the newline completes it: "9" and then "9\n" give
  // ":99".
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("testsupport: xvfb: no display number within 15 s");
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("testsupport: xvfb: the server ended before it reported a display (is xvfb installed?)");
    got.append(buf, static_cast<size_t>(n));
  }
  got.resize(got.find('\n'));
  x->display_ = ":" + got;
  return x;
}

void Xvfb::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a frozen server ends only once it runs again
  if (!reapWithin(pid_, std::chrono::seconds(3))) {
    kill(pid_, SIGKILL);
    reapWithin(pid_, std::chrono::seconds(3));
  }
}

}  // namespace vl::testsupport
