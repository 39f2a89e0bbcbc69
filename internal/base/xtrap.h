// Failed X requests and broken connections as values. Xlib reports errors to one
// process-wide handler whose default ends the process; every X11 file of this tree
// goes through this one instead, which notes the error for the thread that made
// the request. A broken connection (the server ended or froze and was cut off)
// ends the process too unless the display is given a lifeline with Survive.
// Included by *_x11.cpp files only.
#pragma once

#include <X11/Xlib.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

namespace vl::xtrap {

inline thread_local int lastError = 0;

inline int onError(Display*, XErrorEvent* e) {
  if (lastError == 0) lastError = e->error_code;
  return 0;
}

// Catches the errors of the requests made on this thread from its making on.
class Trap {
 public:
  Trap() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(onError); });
    lastError = 0;
  }
  // Waits for the server to have handled every request so far; the first error
  // code among them, 0 for none.
  int Sync(Display* dpy) {
    XSync(dpy, False);
    return lastError;
  }
  int Code() const { return lastError; }
};

// The default handler prints and exits; the quiet one leaves the decision to the
// display's exit handler, which ends the process unless Survive replaced it.
inline int quietIO(Display*) { return 0; }
// Xlib takes the display's user lock before it calls the exit handler, expecting
// the process to end while holding it; any other thread's next call on the
// display would wait for it forever, so it is given back here.
inline void markLost(Display* dpy, void* lost) {
  static_cast<std::atomic<bool>*>(lost)->store(true);
  XUnlockDisplay(dpy);
}

// From now on a broken connection to dpy sets *lost (which must outlive dpy)
// instead of ending the process; Xlib then fails every later call on dpy at once,
// so the request that met the break returns and its caller sees *lost.
inline void Survive(Display* dpy, std::atomic<bool>* lost) {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler(quietIO); });
  XSetIOErrorExitHandler(dpy, markLost, lost);
}

// Cuts a connection (ConnectionNumber of its display, read while it was open)
// without the display's lock: a request blocked on a server that stopped answering
// wakes with a broken connection. Only for a display given to Survive, and only
// before the display is closed, since the number may be reused after that.
inline void Sever(int fd) {
  if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

}  // namespace vl::xtrap
