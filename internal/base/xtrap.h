// Failed X requests as values. Xlib reports them to one process-wide handler whose
// default ends the process; every X11 file of this tree goes through this one
// instead, which notes the error for the thread that made the request. Included by
// *_x11.cpp files only.
#pragma once

#include <X11/Xlib.h>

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

}  // namespace vl::xtrap
