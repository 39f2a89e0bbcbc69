#include "realmain.h"

#include <iostream>

#include "base/flags.h"
#include "options.h"

namespace vl::hostcli {

int realMain(const Context& run, const std::vector<std::string>& args, std::istream& in,
             std::ostream& out, std::ostream& err) {
  (void)run;
  (void)in;
  options o;
  bool version = false;
  auto fs = newFlagSet(o, version, err);
  if (fs->Parse(args)) return 2;
  if (version) {
    out << "vl-host " << kVersion << "\n" << std::flush;
    return 0;
  }
  if (Result<Modes> m = resolveModes(o); !m) {
    err << "vl-host: " << m.error().message() << "\n";
    return 2;
  }
  // The host itself (supervisor, sessions, controller) is not part of this build yet.
  err << "vl-host: serving is not available in this build\n";
  return 2;
}

}  // namespace vl::hostcli
