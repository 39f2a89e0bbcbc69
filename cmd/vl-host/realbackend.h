// The backend over the real desktop: the chosen monitor's screen as the source and
// the operating system's input injector aimed at it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "clipboard/clipboard.h"
#include "hostd/host.h"
#include "realdesktop.h"

namespace vl::hostcli {

// Opens the display ("primary", an index or a device name) for sharing; layered
// includes layered windows in the capture. The caller owns the result and calls
// its Close.
Result<hostd::Backend> openReal(std::string_view display, bool layered);

// The supervisor's backend made from an opened real desktop.
hostd::Backend backendOf(RealDesktop d);

// The desktop's clipboard on this system; the caller closes it.
Result<std::shared_ptr<clipboard::Clipboard>> openClipboard();

}  // namespace vl::hostcli
