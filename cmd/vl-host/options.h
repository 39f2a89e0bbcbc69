// vl-host's command line and the decisions made from it before any host exists:
// the screen source and input sink, the synthetic screen size, the state directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"

namespace vl::hostcli {

struct options {
  std::string listen;
  std::string display;
  bool layered = true;
  int64_t fps = 0;
  int64_t boost = 0;
  int64_t idle = 0;
  int64_t lossyQuality = 0;
  int64_t updateBudget = 0;
  std::string clipboard;
  std::string stateDir;
  bool pair = false;
  bool noAuth = false;
  bool allowWinL = false;
  std::string control;
  bool testMode = false;
  std::string source;
  std::string inject;
  std::string scene;
  std::string size;
  Duration writeTimeout{};
};

struct Modes {
  std::string source;  // the system's own source ("gdi", "x11") or "pattern"
  std::string input;   // the system's own input ("sendinput", "xtest") or "log"
};

// What this system shares its desktop through: the names -source and -inject take
// for it, and an example of a -display name.
struct NativeModes {
  std::string source;
  std::string input;
  std::string displayExample;
  // Whether -layered and -allow-win-l mean anything: layered windows and the
  // Win+L lock are Windows' own; elsewhere the flags would only mislead.
  bool windowsFlags = false;
};
// Those of the system the program was built for (the platform backend's file).
NativeModes nativeModes();

// The "vl-host" flag set writing to out, bound to o and to the separate -version flag,
// with the flags and examples of the system native describes.
std::unique_ptr<FlagSet> newFlagSet(options& o, bool& version, std::ostream& out,
                                    const NativeModes& native = nativeModes());

Result<Modes> resolveModes(const options& o, const NativeModes& native = nativeModes());

struct Size {
  int64_t width, height;
};
// "WIDTHxHEIGHT" (the x in either case); the range is the scene's business.
Result<Size> parseSize(const std::string& text);

// What stateDir needs of the system, replaceable in tests.
struct SystemDirs {
  std::function<std::string()> localAppDataDir;
  std::function<Result<std::string>()> userConfigDir;
  std::function<Result<std::string>(std::string_view)> makeTempDir;
  std::function<Error(const std::string&)> removeAll;
  char separator;
};
SystemDirs realSystemDirs();

struct StateDir {
  std::string path;
  std::function<void()> cleanup;  // never empty; may do nothing
};
Result<StateDir> stateDir(const options& o, const SystemDirs& sys = realSystemDirs());

}  // namespace vl::hostcli
