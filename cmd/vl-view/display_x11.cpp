// Xlib ends the process when a display connection breaks, from inside the call
// that met the break, unless an I/O error handler ends it first. SDL owns the
// displays, so the handler is Xlib's process-wide one. Likewise an error about a
// window that no longer exists ends the process in Xlib's default error handler:
// another client may destroy the viewer's window (xdotool windowclose does) while
// SDL still draws into it and reads input from it.
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>

#include "display.h"

namespace vl::viewcli {

namespace {

std::function<void()> lostFn;  // set once, before any display can break

int ioError(Display*) {
  if (lostFn) lostFn();
  std::_Exit(1);
}

std::atomic<unsigned long> watched{0};  // the window's X id; 0 before watchWindow
std::atomic<bool> gone{false};
XErrorHandler before = nullptr;

// Errors naming the watched window mean it is gone; so does any error after that,
// when what SDL made around the window (its GL drawable, input context) goes too.
int xError(Display* d, XErrorEvent* e) {
  const unsigned long w = watched.load();
  if (w != 0 && (e->resourceid == w || gone.load())) {
    gone = true;
    return 0;
  }
  return before ? before(d, e) : 0;
}

}  // namespace

void onDisplayLost(std::function<void()> lost) {
  lostFn = std::move(lost);
  // Set after SDL has opened its displays: SDL leaves the handler alone from then on.
  XSetIOErrorHandler(ioError);
}

// SDL hands out the destroy notice only among every other X event, as an event of
// its own for each: they are looked at here, as SDL makes them, and only the
// notice is queued (it wakes the window's loop); the rest would only crowd the
// queue, a few for every move of the mouse.
int onlyTheDestroyNotice(void*, SDL_Event* e) {
  if (e->type != SDL_SYSWMEVENT) return 1;
  const SDL_SysWMmsg* m = e->syswm.msg;
  if (!m || m->subsystem != SDL_SYSWM_X11) return 0;
  const XEvent& x = m->msg.x11.event;
  if (x.type != DestroyNotify || x.xdestroywindow.window != watched.load()) return 0;
  gone = true;
  return 1;
}

void watchWindow(SDL_Window* w) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return;
  watched = info.info.x11.window;
  before = XSetErrorHandler(xError);
  SDL_SetEventFilter(onlyTheDestroyNotice, nullptr);
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

bool windowGone() { return gone.load(); }

}  // namespace vl::viewcli
