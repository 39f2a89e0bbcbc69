// vl-view's command line; the window itself is in window.cpp.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/flags.h"

namespace vl::viewcli {

struct options {
  std::string addr;
  std::string fingerprint;  // empty: trust on first use, kept in the state directory
  std::string code;
  std::string stateDir;
  bool v0 = false;
  bool v1 = false;
  bool cursor = false;
  bool reconnect = false;
  bool verbose = false;  // -v: the transport's own words too, on standard error
  bool version = false;  // -version: print it and exit, no window
};

// The "vl-view" flag set writing to out, bound to o.
std::unique_ptr<FlagSet> newFlagSet(options& o, std::ostream& out);

// Where the viewer keeps its identity and the hosts it knows when -state-dir is not
// given: below the user's configuration directory (XDG_CONFIG_HOME, HOME/.config or
// APPDATA, the first one set); empty when none is.
std::string defaultStateDir(const std::function<const char*(const char*)>& getenv);

// The window (window.cpp): runs until the person closes it; the exit code.
int runWindow(const options& o, std::ostream& out, std::ostream& err);

using windowFn = std::function<int(const options&, std::ostream&, std::ostream&)>;

// Runs vl-view with the arguments after the program name: window (runWindow, or a
// stand-in in tests) once the command line is sound; returns the exit code.
int realMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const windowFn& window);

}  // namespace vl::viewcli
