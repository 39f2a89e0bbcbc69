// A program started as a child process with pipes on its three standard streams,
// for tests that drive the real programs: lines read with a deadline, signals,
// and a wait for the exit with a timeout.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vl::e2e {

class Child {
 public:
  // Starts path with args (after the program name). env holds "NAME=value" entries
  // that are added to (or replace those of) this process's environment.
  static Result<std::unique_ptr<Child>> Start(const std::string& path, const std::vector<std::string>& args,
                                              const std::vector<std::string>& env = {});
  // Kills the child if it still runs and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }

  // Writes to the child's standard input.
  Error Write(std::string_view data);
  void CloseStdin();
  // Closes this side's end of the child's standard output: its next write fails.
  void CloseStdout();

  // The next line (without its line feed) of standard output or error. Fails with
  // ErrTimeout when none is complete within timeout, with ErrEOF at the end.
  Result<std::string> OutLine(Duration timeout);
  Result<std::string> ErrLine(Duration timeout);
  // Everything up to the end of the stream, within timeout.
  Result<std::string> OutRest(Duration timeout);
  Result<std::string> ErrRest(Duration timeout);

  Error Signal(int sig);
  // The exit code (or 128 + the signal that ended it); nullopt when it is still
  // running after timeout.
  std::optional<int> Wait(Duration timeout);

 private:
  struct stream {
    int fd = -1;
    std::string buf;
    bool eof = false;
  };
  Child() = default;
  Result<std::string> line(stream& s, Duration timeout);
  Result<std::string> rest(stream& s, Duration timeout);

  int pid_ = -1;
  int in_ = -1;
  stream out_, err_;
  std::optional<int> status_;
};

}  // namespace vl::e2e
