// The Windows clipboard's Unicode text as the host's clipboard text, through the
// table of Windows procedures (a simulated desktop's off Windows).
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "clipboard/clipboard.h"

namespace vl::clipboard {

struct WindowsOptions {
  // The clock the looks are paced by; RealTime() when not set.
  TimeSource* Clock = nullptr;
  // How often the clipboard's sequence number is looked at.
  Duration PollEvery = std::chrono::milliseconds(200);
  // Looks at which a text to set is tried again while another program holds the
  // clipboard open, before it is given up (and reported).
  int SetTries = 10;
};

// A task of its own looks at the clipboard's sequence number and reads the
// CF_UNICODETEXT of each change (CR LF turned into LF), and puts Set's texts there
// (LF turned into CR LF). The clipboard is opened with no window of ours, only for
// those moments: no program ever waits on us to answer its messages. Only changes
// after the opening are heard.
Result<std::shared_ptr<Clipboard>> OpenWindows(const WindowsOptions& o = {});

}  // namespace vl::clipboard
