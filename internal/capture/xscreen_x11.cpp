#include "capture/xscreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "base/format.h"
#include "base/xtrap.h"
#include "capture/capture.h"

namespace vl::capture {

const Error ErrDisplayLost = Error::Sentinel("capture: the connection to the X display is broken");

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int dpiOf(int32_t pixels, unsigned long mm) {
  if (mm == 0 || pixels <= 0) return 96;
  return static_cast<int>(std::lround(pixels * 25.4 / static_cast<double>(mm)));
}

// Where one colour channel sits in a 32-bit pixel: its lowest bit and its width.
struct channel {
  int shift = 0, bits = 0;
};

bool channelOf(unsigned long mask, channel& c) {
  if (mask == 0 || mask > 0xFFFFFFFFul) return false;
  c.shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    c.shift++;
  }
  c.bits = 0;
  while (mask & 1) {
    mask >>= 1;
    c.bits++;
  }
  return mask == 0 && c.bits >= 8;
}

uint8_t take(uint32_t px, const channel& c) {
  return static_cast<uint8_t>(px >> (c.shift + c.bits - 8));
}

std::vector<XMonitor> listMonitors(::Display* dpy) {
  std::vector<XMonitor> out;
  const int def = DefaultScreen(dpy);
  int evBase = 0, errBase = 0, major = 0, minor = 0;
  const bool monitors = XRRQueryExtension(dpy, &evBase, &errBase) &&
                        XRRQueryVersion(dpy, &major, &minor) && (major > 1 || minor >= 5);
  for (int s = 0; s < ScreenCount(dpy); s++) {
    const size_t first = out.size();
    if (monitors) {
      int n = 0;
      XRRMonitorInfo* mons = XRRGetMonitors(dpy, RootWindow(dpy, s), True, &n);
      for (int i = 0; i < n && mons; i++) {
        XMonitor m;
        char* name = XGetAtomName(dpy, mons[i].name);
        m.Name = name ? name : fmt::format("monitor{}", i);
        if (name) XFree(name);
        m.X = mons[i].x;
        m.Y = mons[i].y;
        m.W = mons[i].width;
        m.H = mons[i].height;
        m.Primary = mons[i].primary && s == def;
        m.DPI = dpiOf(m.W, static_cast<unsigned long>(std::max(mons[i].mwidth, 0)));
        m.Screen = s;
        out.push_back(std::move(m));
      }
      if (mons) XRRFreeMonitors(mons);
    }
    if (out.size() == first) {
      // A server without monitor lists: its screen is the one monitor.
      XMonitor m;
      m.Name = "screen";
      m.W = DisplayWidth(dpy, s);
      m.H = DisplayHeight(dpy, s);
      m.Primary = s == def;
      m.DPI = dpiOf(m.W, static_cast<unsigned long>(std::max(DisplayWidthMM(dpy, s), 0)));
      m.Screen = s;
      out.push_back(std::move(m));
    }
    if (s != def) {
      for (size_t i = first; i < out.size(); i++) out[i].Name = fmt::format("{}:{}", s, out[i].Name);
    }
  }
  // With no primary output set, the server treats the default screen's first
  // monitor as the primary one.
  if (std::none_of(out.begin(), out.end(), [](const XMonitor& m) { return m.Primary; })) {
    auto first = std::find_if(out.begin(), out.end(), [&](const XMonitor& m) { return m.Screen == def; });
    if (first != out.end()) first->Primary = true;
  }
  for (size_t i = 0; i < out.size(); i++) out[i].Index = static_cast<int>(i);
  return out;
}

// A display whose connection may break without ending the process: *lost says so.
Result<::Display*> openDisplay(std::atomic<bool>* lost) {
  const std::string name = XDisplayName();
  if (name.empty()) {
    return Error(
        "capture: DISPLAY is not set, so there is no X display to share; set it (e.g. "
        "DISPLAY=:0) or run with -test-mode for a synthetic screen and logged input");
  }
  ::Display* dpy = XOpenDisplay(name.c_str());
  if (!dpy) return Errorf("capture: cannot open the X display {} that DISPLAY names", Quote(name));
  xtrap::Survive(dpy, lost);
  return dpy;
}

}  // namespace

std::string XMonitor::String() const {
  return fmt::format("{} {}x{} at {},{} dpi={}", Name, W, H, X, Y, DPI);
}

std::string XDisplayName() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

Result<std::vector<XMonitor>> XMonitors() {
  std::atomic<bool> lost{false};
  auto dpy = openDisplay(&lost);
  if (!dpy) return dpy.error();
  std::vector<XMonitor> list = listMonitors(*dpy);
  XCloseDisplay(*dpy);
  if (lost.load()) return Error::Wrapped("capture: the X display went away while its monitors were listed", ErrDisplayLost);
  return list;
}

Result<XMonitor> SelectXMonitor(const std::vector<XMonitor>& list, std::string_view spec) {
  if (list.empty()) return Error("capture: no monitors");
  while (!spec.empty() && isSpace(spec.front())) spec.remove_prefix(1);
  while (!spec.empty() && isSpace(spec.back())) spec.remove_suffix(1);
  const std::string want = lower(spec);
  if (want.empty() || want == "primary") {
    for (const XMonitor& m : list) {
      if (m.Primary) return m;
    }
    return list.front();
  }
  if (Result<int64_t> n = ParseInt(want); n.ok()) {
    if (*n >= 0 && *n < static_cast<int64_t>(list.size())) return list[static_cast<size_t>(*n)];
    return Errorf("capture: display index {} out of range (found {})", *n, list.size());
  }
  std::string have;
  for (const XMonitor& m : list) {
    if (lower(m.Name) == want) return m;
    if (!have.empty()) have += ", ";
    have += m.Name;
  }
  return Errorf("capture: display {} not found (have {})", Quote(spec), have);
}

// The connection and what is made on it for one monitor geometry.
struct XScreen::conn {
  ::Display* dpy = nullptr;
  // Set by Xlib's exit handler when the connection breaks; every call on dpy fails
  // at once from then on. Declared before nothing that outlives dpy.
  std::atomic<bool> lost{false};
  ::Window root = 0;
  XImage* img = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  // B, G, R, X bytes in memory, as frames hold them: a plain copy does.
  bool direct = false;
  channel r, g, b;
  // The pointer's picture, premultiplied ARGB, fetched again only when XFixes says
  // the pointer changed shape.
  bool fixes = false;
  int fixesEvent = 0;
  bool cursorStale = true;
  std::vector<uint32_t> cursor;
  int cw = 0, ch = 0, hx = 0, hy = 0;

  ~conn() {
    dropImage();
    if (dpy) XCloseDisplay(dpy);
  }

  void dropImage() {
    if (!img) return;
    if (shared) {
      XShmDetach(dpy, &shm);
      XSync(dpy, False);
    }
    XDestroyImage(img);  // frees a private image's pixels, not shared memory
    if (shared) shmdt(shm.shmaddr);
    img = nullptr;
    shared = false;
    shm = {};
  }

  // Handles every event the server has sent, without waiting: only pointer-shape
  // changes matter, and only as a mark to fetch the shape again. Events are read
  // whenever Xlib waits for a reply, so a caller that never looks at them would
  // let them pile up without end.
  void drain() {
    XEvent ev;
    while (XEventsQueued(dpy, QueuedAfterReading) > 0) {
      XNextEvent(dpy, &ev);
      if (fixes && ev.type == fixesEvent + XFixesCursorNotify) cursorStale = true;
    }
  }

  Error makeImage(int screen, int w, int h);
  void loadCursor();
  void drawPointer(tile::Frame& f, const XMonitor& m);
};

Error XScreen::conn::makeImage(int screen, int w, int h) {
  Visual* vis = DefaultVisual(dpy, screen);
  const int depth = DefaultDepth(dpy, screen);
  if (vis->c_class != TrueColor && vis->c_class != DirectColor) {
    return Errorf("capture: the X screen's visual is not true colour (depth {}); cannot convert it", depth);
  }
  if (!channelOf(vis->red_mask, r) || !channelOf(vis->green_mask, g) || !channelOf(vis->blue_mask, b)) {
    return Errorf("capture: cannot convert pixels of depth {} with masks {:#x} {:#x} {:#x}", depth,
                  vis->red_mask, vis->green_mask, vis->blue_mask);
  }
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (XShmQueryVersion(dpy, &major, &minor, &pixmaps)) {
    img = XShmCreateImage(dpy, vis, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                          static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (img) {
      shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
      void* at = shm.shmid >= 0 ? shmat(shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
      if (at != reinterpret_cast<void*>(-1)) {
        shm.shmaddr = img->data = static_cast<char*>(at);
        shm.readOnly = False;
        xtrap::Trap trap;
        XShmAttach(dpy, &shm);
        shared = trap.Sync(dpy) == 0;
        if (!shared) shmdt(at);
      }
      // Marked for removal at once: the segment goes away with the last process
      // that has it attached, however this one ends.
      if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);
      if (!shared) {
        img->data = nullptr;
        XDestroyImage(img);
        img = nullptr;
        shm = {};
      }
    }
  }
  if (!img) {
    // Without shared memory (a server on another machine) the image lives here.
    img = XCreateImage(dpy, vis, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                       static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    if (!img) return Error("capture: XCreateImage failed");
    img->data = static_cast<char*>(std::calloc(static_cast<size_t>(img->bytes_per_line) * h, 1));
    if (!img->data) {
      XDestroyImage(img);
      img = nullptr;
      return Error("capture: out of memory for the screen image");
    }
  }
  if (img->bits_per_pixel != 32) {
    const int bpp = img->bits_per_pixel;
    dropImage();
    return Errorf("capture: cannot convert pixels of {} bits (depth {}); want 32", bpp, depth);
  }
  direct = img->byte_order == LSBFirst && r.shift == 16 && g.shift == 8 && b.shift == 0 && r.bits == 8 &&
           g.bits == 8 && b.bits == 8;
  return Error();
}

void XScreen::conn::loadCursor() {
  cursorStale = false;
  XFixesCursorImage* ci = XFixesGetCursorImage(dpy);
  if (!ci) {
    cw = ch = 0;
    return;
  }
  cw = ci->width;
  ch = ci->height;
  hx = ci->xhot;
  hy = ci->yhot;
  cursor.resize(static_cast<size_t>(cw) * ch);
  // Xlib hands the pixels over as longs, 32 bits of ARGB in each.
  for (size_t i = 0; i < cursor.size(); i++) cursor[i] = static_cast<uint32_t>(ci->pixels[i]);
  XFree(ci);
}

void XScreen::conn::drawPointer(tile::Frame& f, const XMonitor& m) {
  drain();
  if (cursorStale) loadCursor();
  if (cw == 0 || ch == 0) return;
  ::Window rootRet = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // False when the pointer is on another screen of the display.
  if (!XQueryPointer(dpy, root, &rootRet, &child, &rx, &ry, &wx, &wy, &mask)) return;
  const int ox = rx - hx - m.X, oy = ry - hy - m.Y;
  const int x0 = std::max(0, -ox), y0 = std::max(0, -oy);
  const int x1 = std::min(cw, f.W - ox), y1 = std::min(ch, f.H - oy);
  for (int y = y0; y < y1; y++) {
    const uint32_t* src = cursor.data() + static_cast<size_t>(y) * cw;
    // Within the frame from x0 on: ox + x is never negative there.
    uint8_t* row = f.Pix.data() + static_cast<size_t>(oy + y) * f.Stride();
    for (int x = x0; x < x1; x++) {
      const uint32_t p = src[x];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = row + static_cast<size_t>(ox + x) * 4;
      const uint32_t keep = 255 - a;
      // Premultiplied: a channel never passes its alpha, so the sum stays a byte;
      // the clamp keeps a cursor that breaks that from wrapping around.
      for (int ch = 0; ch < 3; ch++) {
        const uint32_t v = ((p >> (8 * ch)) & 0xFF) + (d[ch] * keep + 127) / 255;
        d[ch] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
      }
    }
  }
}

Result<std::unique_ptr<XScreen>> OpenX(std::string_view spec) {
  std::unique_ptr<XScreen> s(new XScreen);
  s->c_ = std::make_unique<XScreen::conn>();
  auto dpy = openDisplay(&s->c_->lost);
  if (!dpy) return dpy.error();
  s->c_->dpy = *dpy;
  s->display_ = XDisplayName();
  auto m = SelectXMonitor(listMonitors(*dpy), spec);
  if (!m) return m.error();
  {
    std::lock_guard lk(s->mu_);
    if (Error err = s->build(*m)) return err;
    if (s->c_->lost.load()) return s->lostError();
  }
  s->fd_.store(ConnectionNumber(*dpy));
  s->wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (s->wake_ < 0) return Errorf("capture: eventfd: {}", std::strerror(errno));
  try {
    s->watcher_ = std::thread([p = s.get()] { p->watch(); });
  } catch (const std::system_error& e) {
    return Errorf("capture: cannot start the task that reads the X server's events: {}", e.what());
  }
  return s;
}

XScreen::XScreen() = default;

XScreen::~XScreen() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

Error XScreen::lostError() {
  return Error::Wrapped(
      fmt::format("capture: the connection to the X display {} is broken (the X server ended or stopped answering)",
                  display_),
      ErrDisplayLost);
}

void XScreen::reportLost() {
  std::lock_guard lk(lostMu_);
  lostSeen_ = true;
  if (lostTold_ || !onLost_ || closing_.load()) return;
  lostTold_ = true;
  onLost_(lostError());
}

void XScreen::SetOnLost(std::function<void(Error)> fn) {
  std::lock_guard lk(lostMu_);
  onLost_ = std::move(fn);
  if (lostSeen_ && !lostTold_ && onLost_ && !closing_.load()) {
    lostTold_ = true;
    onLost_(lostError());
  }
}

// Wakes for whatever the server sends and for Close. Events come unasked only as
// pointer-shape changes; the end of the connection comes as a readable socket whose
// read finds nothing, which Xlib reports through the lifeline.
void XScreen::watch() {
  const int fd = fd_.load();
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0 || closing_.load()) return;
    bool lost = false;
    {
      std::lock_guard lk(mu_);
      if (!c_ || closing_.load()) return;
      c_->drain();
      lost = c_->lost.load();
    }
    if (lost) {
      reportLost();
      return;
    }
  }
}

int XScreen::queuedEvents() {
  std::lock_guard lk(mu_);
  return c_ ? XEventsQueued(c_->dpy, QueuedAfterReading) : 0;
}

// Records the monitor only once its image exists, so that after a failed rebuild
// the next Refresh still sees the change and reports it.
Error XScreen::build(const XMonitor& m) {
  if (m.W < 1 || m.H < 1) return Errorf("capture: monitor {} reports a {}x{} size", m.Name, m.W, m.H);
  conn& c = *c_;
  c.dropImage();
  c.root = RootWindow(c.dpy, m.Screen);
  if (Error err = c.makeImage(m.Screen, m.W, m.H)) return err;
  int evBase = 0, errBase = 0;
  c.fixes = XFixesQueryExtension(c.dpy, &evBase, &errBase);
  if (c.fixes) {
    c.fixesEvent = evBase;
    XFixesSelectCursorInput(c.dpy, c.root, XFixesDisplayCursorNotifyMask);
  }
  c.cursorStale = true;
  monitor_ = m;
  return Error();
}

Error XScreen::Grab(tile::Frame& frame) {
  Error err;
  bool lost = false;
  {
    std::lock_guard lk(mu_);
    err = grabLocked(frame);
    lost = c_ && c_->lost.load();
  }
  if (lost) reportLost();
  return err;
}

Error XScreen::grabLocked(tile::Frame& frame) {
  if (!c_) return ErrClosed;
  conn& c = *c_;
  if (!c.img) return Error("capture: no screen image");
  if (frame.W != monitor_.W || frame.H != monitor_.H || !frame.Valid()) {
    return Error("capture: frame size mismatch");
  }
  xtrap::Trap trap;
  bool ok = false;
  if (c.shared) {
    ok = XShmGetImage(c.dpy, c.root, c.img, monitor_.X, monitor_.Y, AllPlanes);
  } else {
    ok = XGetSubImage(c.dpy, c.root, monitor_.X, monitor_.Y, static_cast<unsigned>(monitor_.W),
                      static_cast<unsigned>(monitor_.H), AllPlanes, ZPixmap, c.img, 0, 0) != nullptr;
  }
  if (c.lost.load()) return lostError();
  if (!ok || trap.Code() != 0) {
    return Errorf("capture: reading monitor {} failed (X error {})", monitor_.Name, trap.Code());
  }
  const size_t row = frame.Stride();
  const auto* src = reinterpret_cast<const uint8_t*>(c.img->data);
  const size_t pitch = static_cast<size_t>(c.img->bytes_per_line);
  if (c.direct && pitch == row) {
    std::memcpy(frame.Pix.data(), src, frame.Pix.size());
  } else if (c.direct) {
    for (int y = 0; y < frame.H; y++) std::memcpy(frame.Pix.data() + y * row, src + y * pitch, row);
  } else {
    const bool msb = c.img->byte_order == MSBFirst;
    for (int y = 0; y < frame.H; y++) {
      const uint8_t* s = src + y * pitch;
      uint8_t* d = frame.Pix.data() + y * row;
      for (int x = 0; x < frame.W; x++, s += 4, d += 4) {
        const uint32_t px = msb ? (uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3])
                                : (uint32_t{s[3]} << 24 | uint32_t{s[2]} << 16 | uint32_t{s[1]} << 8 | s[0]);
        d[0] = take(px, c.b);
        d[1] = take(px, c.g);
        d[2] = take(px, c.r);
        d[3] = 0;
      }
    }
  }
  if (pointer_.load()) {
    c.drawPointer(frame, monitor_);
  } else {
    c.drain();
  }
  return Error();
}

std::pair<int, int> XScreen::Size() {
  std::lock_guard lk(mu_);
  return {monitor_.W, monitor_.H};
}

XMonitor XScreen::Monitor() {
  std::lock_guard lk(mu_);
  return monitor_;
}

bool XScreen::Shared() {
  std::lock_guard lk(mu_);
  return c_ && c_->shared;
}

Result<bool> XScreen::Refresh() {
  Result<bool> r = false;
  bool lost = false;
  {
    std::lock_guard lk(mu_);
    r = refreshLocked();
    lost = c_ && c_->lost.load();
  }
  if (lost) reportLost();
  return r;
}

Result<bool> XScreen::refreshLocked() {
  if (!c_) return ErrClosed;
  const std::vector<XMonitor> list = listMonitors(c_->dpy);
  if (c_->lost.load()) return lostError();
  auto found = std::find_if(list.begin(), list.end(), [&](const XMonitor& m) { return m.Name == monitor_.Name; });
  if (found == list.end()) return Errorf("capture: monitor {} is gone", monitor_.Name);
  const bool changed = found->X != monitor_.X || found->Y != monitor_.Y || found->W != monitor_.W ||
                       found->H != monitor_.H || found->Screen != monitor_.Screen;
  if (changed || !c_->img) {
    if (Error err = build(*found)) {
      c_->dropImage();
      return err;
    }
    return changed;
  }
  monitor_ = *found;
  return false;
}

void XScreen::SetCursorVisible(bool on) { pointer_.store(on); }

void XScreen::Close() {
  std::lock_guard once(closeMu_);
  closing_.store(true);
  {
    // Waits for a report in progress; none starts after this.
    std::lock_guard lk(lostMu_);
    onLost_ = nullptr;
  }
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // A Grab may hold mu_ in a request that a frozen server never answers; cut
  // first, so it returns and lets go.
  xtrap::Sever(fd_.exchange(-1));
  {
    std::lock_guard lk(mu_);
    c_.reset();
  }
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace vl::capture
