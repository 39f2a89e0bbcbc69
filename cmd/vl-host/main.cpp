#include <string>
#include <vector>

#include "base/sys.h"
#include "hostd/platform.h"
#include "realmain.h"

int main(int argc, char** argv) {
  // A closed standard output or error must come back as a failed write.
  vl::hostd::IgnoreBrokenPipe();
  // The first interrupt ends the run context; later ones are absorbed.
  auto [run, interrupt] = vl::WithCancel(vl::Context());
  vl::hostd::NotifyInterrupts([interrupt = interrupt] { interrupt(); });
  std::vector<std::string> args(argv + 1, argv + argc);
  return vl::hostcli::realMain(run, args, std::make_shared<vl::hostd::FdReader>(0), vl::sys::Stdout(),
                               vl::sys::Stderr());
}
