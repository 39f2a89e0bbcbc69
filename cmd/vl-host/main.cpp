#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/sys.h"
#include "hostd/platform.h"
#include "realmain.h"

int main(int argc, char** argv) {
  // A closed standard output or error must come back as a failed write.
  vl::hostd::IgnoreBrokenPipe();
  // The first interrupt ends the run context; a later one, while the host stops,
  // ends the hurry context, and with it the process.
  auto [run, interrupt] = vl::WithCancel(vl::Context());
  auto [hurry, hurryUp] = vl::WithCancel(vl::Context());
  auto seen = std::make_shared<std::atomic<int>>(0);
  vl::hostd::NotifyInterrupts([seen, interrupt = interrupt, hurryUp = hurryUp] {
    if (seen->fetch_add(1) == 0) {
      interrupt();
    } else {
      hurryUp();
    }
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = vl::hostcli::realMain(run, args, std::make_shared<vl::hostd::FdReader>(0), vl::sys::Stdout(),
                                   vl::sys::Stderr(), hurry, vl::hostd::InputIsConsole());
  // A console handler that holds the process open for the clean-up may let go now.
  vl::hostd::ProcessCleanup().Fire();
  return code;
}
