/*
 * Provides a window with known pixels for tests, and a suite-wide X server with two screens. The
 * picture is drawn into a pixmap that becomes the window's background, so the server repaints it
 * without help from the client. Input events are then pulled from the window's own connection, and
 * key events can be translated either by the server's current mapping or by Xlib's lookup.
 */
#include "testsupport/xwindow.h"

#include <X11/Xutil.h>
#include <poll.h>
#include <stdlib.h>

namespace vl::testsupport {

Xvfb* TwoScreenSuite::server = nullptr;

void TwoScreenSuite::SetUpTestSuite() {
  Xvfb::Options o;
  o.screens = {{640, 480, 24}, {320, 240, 24}};
  auto x = Xvfb::Start(o);
  ASSERT_TRUE(x.ok()) << x.error().message();
  // The suite holds a plain pointer that TearDownTestSuite deletes; after a failed start it is
  // still null, and deleting that does nothing.
  server = std::move(*x).release();
  setenv("DISPLAY", server->display().c_str(), 1);
}

void TwoScreenSuite::TearDownTestSuite() {
  delete server;
  server = nullptr;
}

std::vector<uint32_t> DistinctPixels(int w, int h, uint32_t seed) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  // Values stay distinct up to 2^24 pixels. The seed shifts the sequence: pixel 0 with seed 5
  // equals pixel 5 with seed 0.
  for (size_t i = 0; i < px.size(); i++) {
    // An odd multiplier permutes 24-bit values, so no two pixels repeat.
    px[i] = static_cast<uint32_t>((i + seed) * 0x9E3779u) & 0xFFFFFF;
  }
  return px;
}

Result<std::unique_ptr<XWindow>> XWindow::Open(const std::string& display, int screen, int x, int y, int w,
                                               int h, const std::vector<uint32_t>& pixels) {
  std::unique_ptr<XWindow> xw(new XWindow);
  xw->dpy_ = XOpenDisplay(display.c_str());
  if (!xw->dpy_) return Errorf("testsupport: cannot open X display {}", display);
  ::Display* d = xw->dpy_;
  const ::Window root = RootWindow(d, screen);
  const int depth = DefaultDepth(d, screen);
  xw->pix_ = XCreatePixmap(d, root, static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(depth));
  GC gc = XCreateGC(d, xw->pix_, 0, nullptr);
  XImage* img = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  // The image was created without data, so its computed row length sizes the buffer. It comes from
  // calloc because XDestroyImage releases it with free.
  img->data = static_cast<char*>(calloc(static_cast<size_t>(img->bytes_per_line) * h, 1));
  for (int yy = 0; yy < h; yy++) {
    // pixels must hold at least w * h values; with w 4, column 1 of row 2 is element 9.
    for (int xx = 0; xx < w; xx++) XPutPixel(img, xx, yy, pixels[static_cast<size_t>(yy) * w + xx]);
  }
  XPutImage(d, xw->pix_, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XDestroyImage(img);
  XFreeGC(d, gc);

  XSetWindowAttributes a{};
  // Keeps a window manager from moving or framing the window.
  a.override_redirect = True;
  a.background_pixmap = xw->pix_;
  a.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                 ButtonReleaseMask | PointerMotionMask;
  xw->win_ = XCreateWindow(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, depth,
                           InputOutput, DefaultVisual(d, screen), CWOverrideRedirect | CWBackPixmap | CWEventMask,
                           &a);
  XMapRaised(d, xw->win_);
  // Focus can only be given to a viewable window, and the first Expose shows that it is one. This
  // wait has no timeout.
  for (;;) {
    XEvent ev;
    XWindowEvent(d, xw->win_, ExposureMask, &ev);
    if (ev.type == Expose) break;
  }
  XSetInputFocus(d, xw->win_, RevertToParent, CurrentTime);
  // Waits until the server has handled the focus request, and keeps events already queued.
  XSync(d, False);
  return xw;
}

XWindow::~XWindow() {
  if (!dpy_) return;
  if (win_) XDestroyWindow(dpy_, win_);
  if (pix_) XFreePixmap(dpy_, pix_);
  XCloseDisplay(dpy_);
}

std::optional<XEvent> XWindow::Next(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Events already in Xlib's queue do not make the socket readable, so the queue is emptied
    // before each poll.
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      switch (ev.type) {
        case MappingNotify:
          // Renews the mapping that Xlib caches and Lookup relies on, so Lookup follows a change
          // only after Next has met its event.
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case KeyPress:
        case KeyRelease:
        case ButtonPress:
        case ButtonRelease:
        case MotionNotify:
          return ev;
        default:
          break;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

unsigned long XWindow::Lookup(XKeyEvent e) {
  char buf[32];
  KeySym sym = NoSymbol;
  XLookupString(&e, buf, sizeof buf, &sym, nullptr);
  return sym;
}

unsigned long XWindow::Keysym(const XKeyEvent& e) {
  int per = 0;
  // Asks the server on each call, so a new mapping counts even before Next has seen its event.
  KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(e.keycode), 1, &per);
  unsigned long sym = NoSymbol;
  if (syms) {
    const int level = (e.state & ShiftMask) && per > 1 ? 1 : 0;
    sym = syms[level];
    // A key with nothing at the shifted level gives its plain keysym.
    if (sym == NoSymbol) sym = syms[0];
    XFree(syms);
  }
  return sym;
}

}  // namespace vl::testsupport
