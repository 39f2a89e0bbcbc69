/*
 * Declares the host's flags and turns their values into decisions. newFlagSet ties the flags to an
 * options value, which is ready for use once the returned set has parsed the arguments.
 * resolveModes and stateDir then read that value without changing it, and parseSize works on the
 * size text alone. Failures come back as errors for the caller to report. stateDir is the one that
 * can ask for something to be made on disk, a temporary directory in test mode.
 */
#include "options.h"

#include <algorithm>

#include "base/format.h"
#include "base/sys.h"

namespace vl::hostcli {

using namespace std::chrono_literals;

// The set is given the addresses of o's fields and of version, so both must outlive any parsing.
// native is used only during this call, to build texts and choose flags.
std::unique_ptr<FlagSet> newFlagSet(options& o, bool& version, std::ostream& out,
                                    const NativeModes& native) {
  auto fs = std::make_unique<FlagSet>("vl-host", out);
  fs->String("listen", &o.listen, "127.0.0.1:7000",
             "UDP address to listen on (port 7000 when none is given); use 0.0.0.0:7000 to be "
             "reachable from the network");
  fs->String("display", &o.display, "primary",
             fmt::format("monitor to share: \"primary\", an index, or a device name such as {}",
                         native.displayExample));
  // Elsewhere the flag is not declared at all, so giving it is a parse error and o.layered keeps
  // its initial true.
  if (native.windowsFlags) {
    fs->Bool("layered", &o.layered, true, "include layered windows (tooltips, menus) in the capture");
  }
  fs->Int("fps", &o.fps, 10, "capture rate while the viewer is watching");
  fs->Int("boost", &o.boost, 30, "capture rate while the viewer is working; 0 for none");
  fs->Int("idle", &o.idle, 2,
          "capture rate once the screen has not changed and the viewer has done nothing for 3 s; "
          "0 for none");
  fs->Int("lossy-quality", &o.lossyQuality, 70,
          "JPEG quality (1-100) of pictures in motion for version-2 viewers, refined to exact pixels once still; -1 for exact pixels only");
  fs->Int("update-budget", &o.updateBudget, 0,
          "KiB a version-2 update aims to stay under by lowering the quality of pictures in motion; 0 for what the link carries in one capture interval");
  fs->String("clipboard", &o.clipboard, "both",
             "which ways the clipboard's text crosses with version-2 viewers: both, to-viewer, from-viewer or "
             "none (with both and to-viewer, text copied on this machine leaves it)");
  fs->String("state-dir", &o.stateDir, "",
             "where the identity and the paired devices are kept (default: a per-user directory; "
             "in test mode a throwaway one)");
  fs->Bool("pair", &o.pair, false,
           "open a pairing window of 5 minutes at start-up and report its code");
  fs->Bool("no-auth", &o.noAuth, false,
           "open mode: let anyone in without verification (for development)");
  if (native.windowsFlags) {
    fs->Bool("allow-win-l", &o.allowWinL, false, "let a viewer press Win+L, which locks the host");
  }
  fs->String("control", &o.control, "stdio",
             "\"stdio\" for JSON Lines on stdin and stdout, \"none\" for a console host that "
             "writes to stderr");
  fs->Bool("test-mode", &o.testMode, false,
           "synthetic screen and logged input only; never touches the desktop");
  // The default is empty rather than the native name, so that resolveModes can tell a flag left
  // out from one given and pick the default that suits the mode.
  fs->String("source", &o.source, "",
             fmt::format("\"{0}\" for the real screen or \"pattern\" for a synthetic one (default {0}, "
                         "or pattern in test mode)",
                         native.source));
  fs->String("inject", &o.inject, "",
             fmt::format("\"{0}\" for real input or \"log\" to only log it (default {0}, or log in "
                         "test mode)",
                         native.input));
  fs->String("scene", &o.scene, "blocks", "synthetic scene: blocks, static, docscroll, terminal or video");
  fs->String("size", &o.size, "1920x1080", "synthetic screen size");
  fs->Dur("write-timeout", &o.writeTimeout, 30s,
          "how long the controller may leave events unread before the host takes it for gone");
  fs->Bool("version", &version, false, "print the version and exit");
  return fs;
}

// The result is either both native names or \"pattern\" with \"log\"; a mixed pair is refused in
// either mode.
Result<Modes> resolveModes(const options& o, const NativeModes& native) {
  Modes m{o.source, o.inject};
  if (o.testMode) {
    if (m.source.empty()) m.source = "pattern";
    if (m.input.empty()) m.input = "log";
    // The gaps are filled by now, so only an explicit other name fails: -test-mode with -source
    // gdi becomes gdi and log, and is refused.
    if (m.source != "pattern" || m.input != "log") {
      return Error("-test-mode means exactly -source pattern -inject log");
    }
    return m;
  }
  if (m.source.empty()) m.source = native.source;
  if (m.input.empty()) m.input = native.input;
  // Unknown names are refused first, so that the message about test mode below is given only for
  // names that exist.
  if (m.source != native.source && m.source != "pattern") {
    return Errorf("unknown -source {} (want {} or pattern)", Quote(o.source), native.source);
  }
  if (m.input != native.input && m.input != "log") {
    return Errorf("unknown -inject {} (want {} or log)", Quote(o.inject), native.input);
  }
  // Each name is now native or synthetic, so one that is not native must be the synthetic one.
  if (m.source != native.source || m.input != native.input) {
    return Error("-source pattern and -inject log are only for -test-mode");
  }
  return m;
}

Result<Size> parseSize(const std::string& text) {
  // The lowering is done on a copy because the error below quotes the text as it was typed.
  std::string lower = text;
  // Taking the character as unsigned matters: tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The split is at the first x, and ParseInt must accept each side whole. \"800x600x2\" leaves
  // \"600x2\" as the height and fails; \"0x10x20\" is width \"0\" and height \"10x20\", not a
  // hexadecimal number.
  const size_t x = lower.find('x');
  if (x != std::string::npos) {
    Result<int64_t> w = ParseInt(std::string_view(lower).substr(0, x));
    Result<int64_t> h = ParseInt(std::string_view(lower).substr(x + 1));
    if (w && h) return Size{*w, *h};
  }
  return Errorf("-size {} is not WIDTHxHEIGHT", Quote(text));
}

// The lambdas ask the system when they are called, not when this struct is built; only the
// separator is read at once.
SystemDirs realSystemDirs() {
  return SystemDirs{
      [] { return sys::LocalAppDataDir(); },
      [] { return sys::UserConfigDir(); },
      [](std::string_view prefix) { return sys::MakeTempDir(prefix); },
      [](const std::string& path) { return sys::RemoveAll(path); },
      sys::PathSeparator(),
  };
}

// An explicit directory wins even in test mode, then comes the temporary one, then the local
// application data directory, then the configuration directory. Apart from the temporary one, the
// path is only put together here, not created.
Result<StateDir> stateDir(const options& o, const SystemDirs& sys) {
  auto nothing = [] {};
  if (!o.stateDir.empty()) return StateDir{o.stateDir, nothing};
  if (o.testMode) {
    Result<std::string> dir = sys.makeTempDir("vl-host-test-");
    if (!dir) return Wrap(dir.error(), "cannot create a state directory for test mode");
    // The clean-up holds copies of the function and the path because it runs later, when sys may
    // be gone; the default argument is a temporary that ends with the calling expression.
    auto remove = sys.removeAll;
    std::string path = *dir;
    return StateDir{path, [remove, path] { (void)remove(path); }};
  }
  std::string base = sys.localAppDataDir();
  // An empty answer is not an error here, it moves the search on to the configuration directory.
  if (base.empty()) {
    Result<std::string> cfg = sys.userConfigDir();
    if (!cfg) {
      return Wrap(cfg.error(), "cannot find a place for the state directory (use -state-dir)");
    }
    base = *cfg;
  }
  std::string path = base;
  // The separator is added only where the base lacks one: /home/u/.config becomes
  // /home/u/.config/vorla/vl-host, and a base that already ends in a separator does not get two.
  if (path.empty() || path.back() != sys.separator) path += sys.separator;
  path += "vorla";
  path += sys.separator;
  path += "vl-host";
  return StateDir{path, nothing};
}

}  // namespace vl::hostcli
