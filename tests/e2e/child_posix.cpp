/*
 * Starts a program with pipes on its standard streams and drives it through POSIX calls. Start
 * builds the pipes, the environment and the argument list, then spawns; output is gathered into
 * one buffer per stream, from which line cuts single lines and on which rest builds. Time limits
 * are turned into a fixed end time once per call, so interrupted or partial waits do not extend
 * them. The exit status is collected once and kept in status_, which Wait and the destructor both
 * consult.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/stream.h"

extern char** environ;

namespace vl::e2e {
namespace {

// Rounds up, so 0.4 ms left gives 1 and poll does not spin on a zero timeout just before the
// deadline. A time well past gives 0, since a negative timeout would make poll wait forever.
int msLeft(TimePoint until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Follows the shell's convention: an end by SIGTERM (15) gives 143.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const std::string& path, const std::vector<std::string>& args,
                                            const std::vector<std::string>& env) {
  // A write to a child that has gone must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps this side's ends out of the child, which would otherwise hold its own
  // input open and never see its end. The copies made by dup2 stay open across the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return Errorf("e2e: pipe: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    vars[kv.substr(0, kv.find('='))] = kv;
  }
  // Entries of env come second, so they win over inherited ones of the same name.
  for (const auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> envStore;
  for (auto& [_, kv] : vars) envStore.push_back(kv);
  std::vector<char*> envp, argv;
  // Pointers are taken only once envStore is complete, because growing the vector could move the
  // strings.
  for (auto& kv : envStore) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::unique_ptr<Child> c(new Child());
  int rc = ::posix_spawn(&c->pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The child's ends are closed here next: an open write end in this process would keep reads from
  // ever reaching the end of the stream.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  c->in_ = in[1];
  c->out_.fd = out[0];
  c->err_.fd = err[0];
  // posix_spawn returns its error number. With pid_ at -1 the destructor kills nothing but still
  // closes the pipes.
  if (rc != 0) {
    c->pid_ = -1;
    return Errorf("e2e: spawn {}: {}", path, std::strerror(rc));
  }
  return c;
}

Child::~Child() {
  // Once status_ is set the child has been reaped, and its pid may belong to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  closeFd(in_);
  closeFd(out_.fd);
  closeFd(err_.fd);
}

Error Child::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("e2e: write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void Child::CloseStdin() { closeFd(in_); }
void Child::CloseStdout() { closeFd(out_.fd); }

// Buffered lines are served before any reading, even past the deadline. A timeout leaves a partial
// line in the buffer for the next call. Output "a\nb" gives "a", then "b" at the end of the
// stream, then ErrEOF.
Result<std::string> Child::line(stream& s, Duration timeout) {
  const TimePoint until = Clock::now() + timeout;
  for (;;) {
    if (auto nl = s.buf.find('\n'); nl != std::string::npos) {
      std::string l = s.buf.substr(0, nl);
      s.buf.erase(0, nl + 1);
      return l;
    }
    if (s.eof || s.fd < 0) {
      if (!s.buf.empty()) return std::exchange(s.buf, "");
      return ErrEOF;
    }
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(until));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return ErrTimeout;
    char buf[4096];
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s.eof = true;
      continue;
    }
    s.buf.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> Child::OutLine(Duration timeout) { return line(out_, timeout); }
Result<std::string> Child::ErrLine(Duration timeout) { return line(err_, timeout); }

Result<std::string> Child::OutRest(Duration timeout) { return rest(out_, timeout); }
Result<std::string> Child::ErrRest(Duration timeout) { return rest(err_, timeout); }

// Each line gets its line feed back, so a last line without one gains it. On a timeout the error
// replaces the lines gathered so far.
Result<std::string> Child::rest(stream& s, Duration timeout) {
  const TimePoint until = Clock::now() + timeout;
  std::string all;
  for (;;) {
    auto l = line(s, until - Clock::now());
    if (!l) {
      if (Is(l.error(), ErrEOF)) return all;
      return l.error();
    }
    all += *l + "\n";
  }
}

Error Child::Signal(int sig) {
  if (::kill(pid_, sig) != 0) return Errorf("e2e: kill: {}", std::strerror(errno));
  return Error();
}

// The child is checked before the deadline, so a zero timeout still notices an exit. The process
// descriptor becomes readable when the child ends, which wakes poll early.
std::optional<int> Child::Wait(Duration timeout) {
  if (status_) return status_;
  const TimePoint until = Clock::now() + timeout;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode(st);
      break;
    }
    if (Clock::now() >= until) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, msLeft(until));
    } else {
      // No process descriptor on this kernel: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status_;
}

}  // namespace vl::e2e
