// A private X server for tests that need a desktop. Xvfb picks a free display
// number itself and reports it through -displayfd, so suites running side by side
// never meet on the same display and none depends on a fixed ":N".
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vl::testsupport {

class Xvfb {
 public:
  struct Screen {
    int width = 1280;
    int height = 1024;
    int depth = 24;
  };
  struct Options {
    std::vector<Screen> screens{Screen{}};
    // Further arguments for Xvfb, e.g. {"+extension", "RANDR"}.
    std::vector<std::string> extra;
  };

  // Starts Xvfb and waits (up to 15 s) until it accepts clients.
  static Result<std::unique_ptr<Xvfb>> Start(const Options& opts);
  // One 1280x1024 screen at depth 24.
  static Result<std::unique_ptr<Xvfb>> Start() { return Start(Options{}); }
  // Ends the server and reaps it.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Sends sig to the server: SIGSTOP freezes it (clients' requests go unanswered),
  // SIGCONT thaws it, SIGKILL ends it at once.
  void Signal(int sig);

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  // "DISPLAY=:N", for a child's environment.
  std::string env() const { return "DISPLAY=" + display_; }

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vl::testsupport
