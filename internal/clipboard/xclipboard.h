// The CLIPBOARD selection of an X display as the host's clipboard text. The X
// headers stay in the platform file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "clipboard/clipboard.h"

namespace vl::clipboard {

struct XOptions {
  // The display; empty: the one DISPLAY names.
  std::string Display;
  // Texts longer than this many bytes are handed to a requestor in pieces of this
  // size (the INCR protocol); 0: what the server takes in one request, at most
  // 256 KiB.
  size_t IncrAbove = 0;
};

// Opens a connection of its own to the display and a task that owns a window on
// it: Set makes the window the CLIPBOARD selection's owner, which then answers
// other clients' requests for UTF8_STRING, TEXT, STRING (Latin-1), TARGETS and
// TIMESTAMP; a new owner found through XFixes is asked for UTF8_STRING (else
// STRING), and its text (read in pieces when it sends them so) goes to the
// watchers. Only changes made after the opening are heard. A text over the limit
// is read to its end and dropped, and reported; a connection that breaks is
// reported and the task ends.
Result<std::shared_ptr<Clipboard>> OpenX(const XOptions& o = {});

}  // namespace vl::clipboard
