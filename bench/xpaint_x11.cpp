#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "synth/synth.h"
#include "testsupport/xvfb.h"
#include "xpaint.h"

namespace bench {

namespace {

class paintedDisplay final : public PaintedDisplay {
 public:
  ~paintedDisplay() override {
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
  a.override_redirect = True;
  const ::Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect, &a);
  XMapRaised(d, win);
  XSync(d, False);
  // The painter owns the connection from here on.
  p->thread_ = std::thread([pp = p.get(), d, win, w, h, fps, src = std::shared_ptr<vl::synth::Source>(std::move(*src))] {
    vl::tile::Frame f(w, h);
    XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(f.Pix.data()), static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 32, 0);
    GC gc = XCreateGC(d, win, 0, nullptr);
    const auto every = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    while (!pp->stop_) {
      (void)src->Grab(f);
      XPutImage(d, win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
      XSync(d, False);
      pp->count_++;
      next += every;
      std::this_thread::sleep_until(next);
      if (std::chrono::steady_clock::now() > next + every) next = std::chrono::steady_clock::now();
    }
    img->data = nullptr;  // the frame's
    XDestroyImage(img);
    XFreeGC(d, gc);
  });
  return std::unique_ptr<PaintedDisplay>(std::move(p));
}

}  // namespace bench
