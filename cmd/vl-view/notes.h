// What the connection's tasks tell the window, and which of it the window still
// acts on. Every note carries the number of the session that posted it. A session's
// tasks can be a step behind the window: a picture taken in the same batch as the
// session's end, a receipt posted just before F5 dialled again. The window acts
// only on notes of the session it runs now, and on none of a session after its end,
// so nothing late can set the window back to "connected" with no connection behind
// it (where F5, Enter and -reconnect would no longer dial).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "identity.h"
#include "viewlib.h"

namespace vl::viewcli {

struct note {
  enum class What { Dialled, Picture, Refused, Ended, Clipboard, ClipboardRefused };
  What what = What::Ended;
  uint64_t session = 0;  // the number sessions::begin gave the session that posted it
  int w = 0, h = 0;      // Picture: the picture's size
  std::string text;      // Dialled: a line for standard output; Ended: why, in
                         // words for the title; ClipboardRefused: the message
  std::string detail;    // Ended: the transport's own account, for -v
  std::chrono::seconds lockedFor{0};  // Ended: how long the host keeps refusing
  std::optional<refusedIdentity> identity;  // Ended: this viewer refused the host
  bool redial = true;     // Ended: -reconnect dials again after it (remote::Ending)
  bool replaced = false;  // Ended: another viewer took the session over
  uint64_t op = 0;      // Refused: the input's op id
  uint8_t status = 0;   // Refused: the receipt's status
};

// The window's record of its sessions and the state its title shows. Used on the
// window's task only.
class sessions {
 public:
  // A new dial: its number, which its notes carry. The session before it, if any,
  // no longer counts. The title says connecting (or pairing, with a code).
  uint64_t begin(bool pairing);
  // Whether the window acts on n, and if so the title's state after it: n must
  // belong to the current session, which must not have ended. An Ended note ends
  // the session.
  bool take(const note& n);
  // The window gave the current session up (closed it) without an Ended note.
  void abandon() { ended_ = true; }

  uint64_t current() const { return current_; }
  // A session is under way: dialled and not ended.
  bool live() const { return current_ != 0 && !ended_; }
  // The current session has ended (dialling again is what F5 and -reconnect do);
  // false before the first dial.
  bool over() const { return current_ != 0 && ended_; }
  status& st() { return st_; }
  const status& st() const { return st_; }

 private:
  uint64_t current_ = 0;
  bool ended_ = false;
  status st_;
};

}  // namespace vl::viewcli
