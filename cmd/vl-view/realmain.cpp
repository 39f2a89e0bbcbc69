/*
 * Turns the arguments into an options record and hands it to the window function, whose result
 * becomes the exit code. Flags are parsed straight into the record, then checked, and the address
 * and state directory are completed before the window sees them. A usage error or an unknown state
 * directory writes to err and returns 2 without calling the window.
 */
#include "realmain.h"

#include <ostream>

#include "base/addr.h"
#include "base/format.h"
#include "base/sys.h"
#include "base/version.h"
#include "remote/client.h"

namespace vl::viewcli {

// The set holds pointers into o, which must therefore outlive it.
std::unique_ptr<FlagSet> newFlagSet(options& o, std::ostream& out) {
  auto fs = std::make_unique<FlagSet>("vl-view", out);
  fs->String("addr", &o.addr, "",
             "host address, e.g. 192.0.2.10:7000 (port 7000 when none is given)");
  fs->String("fingerprint", &o.fingerprint, "",
             "the host's certificate SHA-256 fingerprint (the identity vl-host prints when it "
             "starts): the host must present it, and it is kept as that address's host from then "
             "on (this accepts a host whose identity changed); empty: the known hosts in the state "
             "directory check the host, and a host met for the first time is kept there");
  fs->String("code", &o.code, "",
             "the pairing code the host shows; not needed once this viewer is paired");
  fs->String("state-dir", &o.stateDir, "",
             "directory for this viewer's identity and known hosts (default: vorla/vl-view "
             "in the user's configuration directory)");
  fs->Bool("v0", &o.v0, false, "speak the original protocol instead of version 2");
  fs->Bool("v1", &o.v1, false, "speak protocol version 1 instead of version 2");
  fs->Bool("cursor", &o.cursor, false, "ask the host to draw the pointer into the picture");
  fs->Bool("reconnect", &o.reconnect, false,
           "dial again by itself a few seconds after the session ends (not after another viewer "
           "replaced this one)");
  fs->Bool("v", &o.verbose, false,
           "say more on standard error: how each connection ended in the transport's own words");
  fs->Bool("version", &o.version, false, "print the version and exit");
  return fs;
}

systemDirs realSystemDirs() {
  return systemDirs{[] { return sys::LocalAppDataDir(); }, [] { return sys::UserConfigDir(); },
                    sys::PathSeparator()};
}

std::string defaultStateDir(const systemDirs& dirs) {
  std::string base = dirs.localAppData();
  if (base.empty()) {
    // An error and an empty path count the same here, so base is never empty below and back() is
    // valid.
    Result<std::string> cfg = dirs.userConfig();
    if (!cfg || cfg->empty()) return "";
    base = *cfg;
  }
  if (base.back() != dirs.separator) base += dirs.separator;
  return base + "vorla" + dirs.separator + "vl-view";
}

int realMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const windowFn& window) {
  options o;
  auto fs = newFlagSet(o, err);
  // -h ends here too, with the usage text on err and exit code 2.
  if (fs->Parse(args)) return 2;
  // Comes before the address check so that -version works alone.
  if (o.version) {
    out << "vl-view " << Version << "\n" << std::flush;
    return 0;
  }
  if (o.addr.empty()) {
    err << "vl-view: -addr is required\n" << std::flush;
    return 2;
  }
  // A mistyped fingerprint is caught here, not taken for a host that changed.
  if (!o.fingerprint.empty() && !remote::NormalizeFingerprint(o.fingerprint).second) {
    err << "vl-view: -fingerprint " << Quote(o.fingerprint)
        << " is not a certificate fingerprint (want 64 hex digits, colons and spaces allowed)\n"
        << std::flush;
    return 2;
  }
  o.addr = WithDefaultPort(o.addr);
  if (o.stateDir.empty()) {
    o.stateDir = defaultStateDir(realSystemDirs());
    if (o.stateDir.empty()) {
      err << "vl-view: no configuration directory is known; give -state-dir\n" << std::flush;
      return 2;
    }
  }
  // The fingerprint goes on as typed, colons and spaces included, since the check above uses only
  // the verdict.
  return window(o, out, err);
}

}  // namespace vl::viewcli
