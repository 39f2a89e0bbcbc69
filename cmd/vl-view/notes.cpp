/*
 * Keeps the title's state in step with one numbered session: begin resets the outcome of the last
 * one, and take applies notes until an Ended note closes it.
 */
#include "notes.h"

namespace vl::viewcli {

uint64_t sessions::begin(bool pairing) {
  current_++;
  ended_ = false;
  st_.phase = pairing ? status::Phase::Pairing : status::Phase::Connecting;
  st_.reason.clear();
  st_.refused = 0;
  st_.redialAt.clear();
  st_.replaced = false;
  return current_;
}

bool sessions::take(const note& n) {
  // Zero needs its own test: a note's default session is 0 and would match current_ before the
  // first dial.
  if (n.session != current_ || current_ == 0 || ended_) return false;
  switch (n.what) {
    case note::What::Dialled:
    case note::What::Clipboard:
    case note::What::ClipboardRefused:
      break;
    case note::What::Picture:
      st_.phase = status::Phase::Connected;
      st_.w = n.w;
      st_.h = n.h;
      break;
    case note::What::Refused: st_.refused++; break;
    case note::What::Ended:
      ended_ = true;
      st_.phase = status::Phase::Disconnected;
      st_.reason = n.text;
      st_.replaced = n.replaced;
      break;
  }
  return true;
}

}  // namespace vl::viewcli
