// vl-view's command line; the window itself is in window.cpp.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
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
  // Not a flag: set where nothing shows standard error, so that a failure to open
  // the window is also shown in a message box.
  bool failureBox = false;
};

// The "vl-view" flag set writing to out, bound to o.
std::unique_ptr<FlagSet> newFlagSet(options& o, std::ostream& out);

// The system's directories that the default state directory is chosen from.
struct systemDirs {
  std::function<std::string()> localAppData;        // empty when there is none
  std::function<Result<std::string>()> userConfig;  // the configuration directory
  char separator;
};
systemDirs realSystemDirs();

// Where the viewer keeps its identity and the hosts it knows when -state-dir is not
// given: vorla/vl-view in the same place the host keeps its state, the user's local
// application-data folder on Windows (%LOCALAPPDATA%: it stays on this computer, as
// the identity should, where the roaming folder follows the user around), the
// configuration directory ($XDG_CONFIG_HOME or ~/.config) elsewhere. Empty when
// neither is known.
std::string defaultStateDir(const systemDirs& dirs);

// The window (window.cpp): runs until the person closes it; the exit code.
int runWindow(const options& o, std::ostream& out, std::ostream& err);

using windowFn = std::function<int(const options&, std::ostream&, std::ostream&)>;

// Runs vl-view with the arguments after the program name: window (runWindow, or a
// stand-in in tests) once the command line is sound; returns the exit code.
int realMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const windowFn& window);

}  // namespace vl::viewcli
