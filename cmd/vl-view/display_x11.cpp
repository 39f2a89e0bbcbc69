// Xlib ends the process when a display connection breaks, from inside the call
// that met the break, unless an I/O error handler ends it first. SDL owns the
// displays, so the handler is Xlib's process-wide one.
#include <X11/Xlib.h>

#include <cstdlib>

#include "display.h"

namespace vl::viewcli {

namespace {

std::function<void()> lostFn;  // set once, before any display can break

int ioError(Display*) {
  if (lostFn) lostFn();
  std::_Exit(1);
}

}  // namespace

void onDisplayLost(std::function<void()> lost) {
  lostFn = std::move(lost);
  // Set after SDL has opened its displays: SDL leaves the handler alone from then on.
  XSetIOErrorHandler(ioError);
}

}  // namespace vl::viewcli
