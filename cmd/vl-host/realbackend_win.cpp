// On Windows the host shares the monitor the -display text names.
#include "clipboard/winclipboard.h"
#include "options.h"
#include "realbackend.h"

namespace vl::hostcli {

NativeModes nativeModes() { return {"gdi", "sendinput", "\\\\.\\DISPLAY2", true}; }

Result<hostd::Backend> openReal(std::string_view display, bool layered) {
  auto d = openRealDesktop(display, layered);
  if (!d) return d.error();
  return backendOf(std::move(*d));
}

Result<std::shared_ptr<clipboard::Clipboard>> openClipboard() { return clipboard::OpenWindows(); }

}  // namespace vl::hostcli
