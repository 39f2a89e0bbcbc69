/*
 * Runs private Xvfb servers and draws on them or watches them over Xlib. PaintScene and
 * KeyedWindow each open a connection, create a window filling the screen and hand both to a
 * thread, which shares only a stop flag and a counter with the caller. ViewerScreen starts no
 * thread: the caller first attaches to a viewer's window, then presses keys and samples its centre
 * pixel until a colour appears. KeyedColour links the two sides, giving the colour to expect after
 * a number of presses.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "synth/synth.h"
#include "testsupport/xvfb.h"
#include "xpaint.h"

namespace bench {

namespace {

class paintedDisplay final : public PaintedDisplay {
 public:
  ~paintedDisplay() override {
    // The order matters: the painter uses the connection until it is joined, so closing comes
    // after that. The server is a member and goes last, once this body has finished.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  std::string env() const override { return server_->env(); }
  long painted() const override { return count_.load(); }

  std::unique_ptr<vl::testsupport::Xvfb> server_;
  ::Display* dpy_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
};

}  // namespace

// The scene is checked before a server is started, so a bad name costs nothing. fps must be above
// 0, since the frame interval is divided by it.
vl::Result<std::unique_ptr<PaintedDisplay>> PaintScene(const std::string& sceneName, int w, int h, int fps) {
  auto scene = vl::synth::ParseScene(sceneName);
  if (!scene) return scene.error();
  auto src = vl::synth::NewScene(*scene, w, h);
  if (!src) return src.error();
  vl::testsupport::Xvfb::Options o;
  o.screens = {{w, h, 24}};
  auto x = vl::testsupport::Xvfb::Start(o);
  if (!x) return x.error();
  auto p = std::make_unique<paintedDisplay>();
  p->server_ = std::move(*x);
  p->dpy_ = XOpenDisplay(p->server_->display().c_str());
  if (!p->dpy_) return vl::Error("bench: cannot open the painted display");
  ::Display* d = p->dpy_;
  XSetWindowAttributes a{};
  // Keeps a window manager from moving, resizing or decorating the window, so it covers the screen
  // exactly.
  a.override_redirect = True;
  const ::Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect, &a);
  XMapRaised(d, win);
  XSync(d, False);
  // The painter owns the connection from here on.
  p->thread_ = std::thread([pp = p.get(), d, win, w, h, fps, src = std::shared_ptr<vl::synth::Source>(std::move(*src))] {
    vl::tile::Frame f(w, h);
    // The image borrows the frame's pixels instead of copying them, so each Grab into f changes
    // what the next XPutImage sends.
    XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(f.Pix.data()), static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 32, 0);
    GC gc = XCreateGC(d, win, 0, nullptr);
    const auto every = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    while (!pp->stop_) {
      (void)src->Grab(f);
      XPutImage(d, win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
      // Waits until the server has handled the picture, so the counter does not run ahead of the
      // display.
      XSync(d, False);
      pp->count_++;
      // Deadlines advance by a fixed step, so small delays do not add up. At 50 pictures a second
      // the step is 20 ms: waking at 110 for a deadline of 100 keeps the schedule and aims for
      // 120, but waking at 130 restarts it from there instead of painting a burst to catch up.
      next += every;
      std::this_thread::sleep_until(next);
      if (std::chrono::steady_clock::now() > next + every) next = std::chrono::steady_clock::now();
    }
    // XDestroyImage would otherwise free memory that belongs to the vector in f.
    img->data = nullptr;  // the frame's
    XDestroyImage(img);
    XFreeGC(d, gc);
  });
  return std::unique_ptr<PaintedDisplay>(std::move(p));
}

namespace {

// Shuts down in the same order as paintedDisplay. The thread looks at stop_ at least every 50 ms
// while idle, so the join is short.
class keyedDisplay final : public KeyedDisplay {
 public:
  ~keyedDisplay() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  std::string env() const override { return server_->env(); }
  long presses() const override { return presses_.load(); }

  std::unique_ptr<vl::testsupport::Xvfb> server_;
  ::Display* dpy_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> presses_{0};
};

// Attach must succeed before AwaitColour or PressAndAwait is called: it sets the window, the
// sample point and the key code they use.
class viewerDisplay final : public ViewerDisplay {
 public:
  ~viewerDisplay() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  std::string env() const override { return server_->env(); }

  vl::Error Attach(int pid, std::chrono::milliseconds patience) override {
    const Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", False);
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      ::Window root = DefaultRootWindow(dpy_), parent = 0, *kids = nullptr;
      unsigned n = 0;
      // Looks at direct children of the root and takes the first that matches both process and
      // title. The list is fetched anew on each try, as the window may appear later.
      if (XQueryTree(dpy_, root, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n && !win_; i++) {
          if (ownedBy(kids[i], pidAtom, pid) && titled(kids[i])) win_ = kids[i];
        }
        if (kids) XFree(kids);
      }
      if (win_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!win_) return vl::Error("bench: the viewer showed no window");
    XWindowAttributes a;
    XGetWindowAttributes(dpy_, win_, &a);
    cx_ = a.width / 2;
    cy_ = a.height / 2;
    XWarpPointer(dpy_, None, win_, 0, 0, 0, 0, cx_, cy_);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    key_ = XKeysymToKeycode(dpy_, XK_space);
    return vl::Error();
  }

  // Samples about every half millisecond, which also limits how finely PressAndAwait can measure.
  bool AwaitColour(uint32_t rgb, std::chrono::milliseconds timeout) override {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (shows(rgb)) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  // The clock starts before the press is sent. rgb must differ from the colour now showing, or the
  // first sample matches and the result says nothing about the key.
  double PressAndAwait(uint32_t rgb, std::chrono::milliseconds timeout) override {
    const auto t0 = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(dpy_, key_, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, key_, False, CurrentTime);
    XFlush(dpy_);
    if (!AwaitColour(rgb, timeout)) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

  std::unique_ptr<vl::testsupport::Xvfb> server_;
  ::Display* dpy_ = nullptr;

 private:
  bool ownedBy(::Window w, Atom pidAtom, int pid) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool mine = false;
    if (XGetWindowProperty(dpy_, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1 && format == 32) {
      // Xlib returns 32-bit properties as an array of long, even where long has 64 bits, hence the
      // cast.
      mine = static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid;
    }
    if (data) XFree(data);
    XWindowAttributes a;
    return mine && XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  bool titled(::Window w) {
    char* name = nullptr;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    bool ok = XFetchName(dpy_, w, &name) && name && std::string(name).rfind("vl-view", 0) == 0;
    if (name) XFree(name);
    return ok;
  }
  bool shows(uint32_t rgb) {
    XImage* img = XGetImage(dpy_, win_, cx_, cy_, 1, 1, AllPlanes, ZPixmap);
    if (!img) return false;
    const unsigned long px = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    for (int shift : {0, 8, 16}) {
      // Allows each channel to be off by up to 8: 0x37 passes for 0x30, 0x39 does not.
      if (std::abs(static_cast<int>((px >> shift) & 255) - static_cast<int>((rgb >> shift) & 255)) > 8) return false;
    }
    return true;
  }

  ::Window win_ = 0;
  int cx_ = 0, cy_ = 0;
  KeyCode key_ = 0;
};

}  // namespace

// The colours repeat after eight presses, so n = 9 gives 0xe03030 again. Neighbours in the table
// differ by far more than the tolerance in shows, so one press is always visible. n must not be
// negative.
uint32_t KeyedColour(long n) {
  static const uint32_t colours[] = {0x202020, 0xe03030, 0x30c040, 0x3050e0, 0xe0d040, 0x40d0d0, 0xd040d0, 0xf0f0f0};
  return colours[n % 8];
}

vl::Result<std::unique_ptr<KeyedDisplay>> KeyedWindow(int w, int h) {
  vl::testsupport::Xvfb::Options o;
  o.screens = {{w, h, 24}};
  auto x = vl::testsupport::Xvfb::Start(o);
  if (!x) return x.error();
  auto p = std::make_unique<keyedDisplay>();
  p->server_ = std::move(*x);
  p->dpy_ = XOpenDisplay(p->server_->display().c_str());
  if (!p->dpy_) return vl::Error("bench: cannot open the keyed display");
  ::Display* d = p->dpy_;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  // The window starts in the colour for 0 presses, so screen and counter agree before the first
  // key.
  a.background_pixel = KeyedColour(0);
  a.event_mask = KeyPressMask;
  const ::Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, win);
  // The window must be viewable before it can take the focus, so the mapping is completed first.
  XSync(d, False);
  XSetInputFocus(d, win, RevertToParent, CurrentTime);
  XSync(d, False);
  // The window's owner answers key presses from here on, as an application would:
  // at once, on its own connection.
  p->thread_ = std::thread([pp = p.get(), d, win, w, h] {
    GC gc = XCreateGC(d, win, 0, nullptr);
    while (!pp->stop_) {
      // XPending comes before poll because events Xlib has already read no longer make the socket
      // readable. The 50 ms limit lets the loop notice stop_, which a blocking XNextEvent would
      // not.
      if (!XPending(d)) {
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        (void)poll(&pfd, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != KeyPress) continue;
      // Counted before the fill is sent, so presses() can be briefly ahead of the screen.
      const long n = ++pp->presses_;
      XSetForeground(d, gc, KeyedColour(n));
      XFillRectangle(d, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
      XFlush(d);
    }
    XFreeGC(d, gc);
  });
  return std::unique_ptr<KeyedDisplay>(std::move(p));
}

vl::Result<std::unique_ptr<ViewerDisplay>> ViewerScreen(int w, int h) {
  vl::testsupport::Xvfb::Options o;
  o.screens = {{w, h, 24}};
  // PressAndAwait sends its keys through this extension.
  o.extra = {"+extension", "XTEST"};
  auto x = vl::testsupport::Xvfb::Start(o);
  if (!x) return x.error();
  auto p = std::make_unique<viewerDisplay>();
  p->server_ = std::move(*x);
  p->dpy_ = XOpenDisplay(p->server_->display().c_str());
  if (!p->dpy_) return vl::Error("bench: cannot open the viewer's display");
  return std::unique_ptr<ViewerDisplay>(std::move(p));
}

}  // namespace bench
