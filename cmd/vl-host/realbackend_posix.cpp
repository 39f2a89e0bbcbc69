// Off Windows and Linux there is no desktop to share: start-up says so and points at
// test mode.
#include "options.h"
#include "realbackend.h"

namespace vl::hostcli {

NativeModes nativeModes() { return {"gdi", "sendinput", "\\\\.\\DISPLAY2"}; }

Result<hostd::Backend> openReal(std::string_view, bool) {
  return Error(
      "sharing the real desktop is not available on this system; run with -test-mode for a "
      "synthetic screen and logged input");
}

Result<std::shared_ptr<clipboard::Clipboard>> openClipboard() {
  return Error("there is no desktop clipboard on this system");
}

}  // namespace vl::hostcli
