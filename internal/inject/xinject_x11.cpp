#include "inject/xinject.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <thread>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/format.h"
#include "base/xtrap.h"

namespace vl::inject {

namespace {

constexpr int32_t wheelClick = 120;
constexpr int32_t extendedBit = 0x100;

// Virtual-key codes whose keysym does not follow from a range.
constexpr std::array<std::pair<uint8_t, uint32_t>, 62> keyTable = {{
    {0x08, XK_BackSpace},   {0x09, XK_Tab},          {0x0C, XK_Clear},       {0x0D, XK_Return},
    {0x10, XK_Shift_L},     {0x11, XK_Control_L},    {0x12, XK_Alt_L},       {0x13, XK_Pause},
    {0x14, XK_Caps_Lock},   {0x1B, XK_Escape},       {0x20, XK_space},       {0x21, XK_Prior},
    {0x22, XK_Next},        {0x23, XK_End},          {0x24, XK_Home},        {0x25, XK_Left},
    {0x26, XK_Up},          {0x27, XK_Right},        {0x28, XK_Down},        {0x29, XK_Select},
    {0x2A, XK_Print},       {0x2B, XK_Execute},      {0x2C, XK_Print},       {0x2D, XK_Insert},
    {0x2E, XK_Delete},      {0x2F, XK_Help},         {0x5B, XK_Super_L},     {0x5C, XK_Super_R},
    {0x5D, XK_Menu},        {0x6A, XK_KP_Multiply},  {0x6B, XK_KP_Add},      {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal},   {0x6F, XK_KP_Divide},   {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock}, {0xA0, XK_Shift_L},      {0xA1, XK_Shift_R},     {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},   {0xA4, XK_Alt_L},        {0xA5, XK_Alt_R},       {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},                 {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},                        {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},                        {0xB3, XF86XK_AudioPlay},
    {0xBA, XK_semicolon},   {0xBB, XK_equal},        {0xBC, XK_comma},       {0xBD, XK_minus},
    {0xBE, XK_period},      {0xBF, XK_slash},        {0xC0, XK_grave},       {0xDB, XK_bracketleft},
    {0xDC, XK_backslash},   {0xDD, XK_bracketright}, {0xDE, XK_apostrophe},  {0xE2, XK_less},
}};

// The keysym of a character: Latin-1 ones are their own, the rest Unicode keysyms.
uint32_t keysymOfChar(char32_t cp) {
  if (cp == '\n') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp == '\b') return XK_BackSpace;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<uint32_t>(cp);
  return 0x01000000u | static_cast<uint32_t>(cp);
}

}  // namespace

uint32_t KeysymOf(int32_t arg) {
  const int32_t vk = arg & 0xFF;
  const bool ext = (arg & extendedBit) != 0;
  if (vk >= 'A' && vk <= 'Z') return static_cast<uint32_t>(XK_a + (vk - 'A'));
  if (vk >= '0' && vk <= '9') return static_cast<uint32_t>(XK_0 + (vk - '0'));
  if (vk >= 0x60 && vk <= 0x69) return static_cast<uint32_t>(XK_KP_0 + (vk - 0x60));
  if (vk >= 0x70 && vk <= 0x87) return static_cast<uint32_t>(XK_F1 + (vk - 0x70));
  if (ext) {
    if (vk == 0x0D) return XK_KP_Enter;
    if (vk == 0x11) return XK_Control_R;
    if (vk == 0x12) return XK_Alt_R;
  }
  for (const auto& [code, sym] : keyTable) {
    if (code == vk) return sym;
  }
  return 0;
}

namespace {

// How long Close waits for a call in progress before it cuts the connection: a
// healthy server answers within milliseconds.
constexpr std::chrono::milliseconds closeWait{250};

}  // namespace

struct XInjector::conn {
  ::Display* dpy = nullptr;
  // Set when the connection broke (the lifeline of xtrap::Survive); every call on
  // dpy fails at once from then on.
  std::atomic<bool> lost{false};
  // Keys given a keysym for a text, with what they had before: given back at the
  // next text and on closing.
  std::vector<std::pair<KeyCode, std::vector<KeySym>>> lent;
  // Keys and buttons pressed and not yet let go. The server keeps what XTest
  // pressed down after the connection is gone, so closing lets go of them.
  std::vector<unsigned> keysDown, buttonsDown;

  ~conn() {
    if (!dpy) return;
    letGo();
    XCloseDisplay(dpy);
  }

  // Queues the releases and the keyboard map's restoration and hands them to the
  // socket; a server that still reads gets them even if the connection is cut
  // right after.
  void letGo() {
    for (unsigned k : keysDown) XTestFakeKeyEvent(dpy, k, False, CurrentTime);
    for (unsigned b : buttonsDown) XTestFakeButtonEvent(dpy, b, False, CurrentTime);
    keysDown.clear();
    buttonsDown.clear();
    giveBack(false);
    XFlush(dpy);
  }

  static void note(std::vector<unsigned>& held, unsigned v, bool down) {
    auto it = std::find(held.begin(), held.end(), v);
    if (down && it == held.end()) held.push_back(v);
    if (!down && it != held.end()) held.erase(it);
  }

  void giveBack(bool wait) {
    for (auto& [kc, syms] : lent) {
      XChangeKeyboardMapping(dpy, kc, static_cast<int>(syms.size()), syms.data(), 1);
    }
    if (wait && !lent.empty()) XSync(dpy, False);
    lent.clear();
  }
};

Result<std::unique_ptr<XInjector>> OpenX() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return Error("inject: DISPLAY is not set, so there is no X display to type into");
  ::Display* dpy = XOpenDisplay(name);
  if (!dpy) return Errorf("inject: cannot open the X display {} that DISPLAY names", Quote(name));
  std::unique_ptr<XInjector> inj(new XInjector);
  inj->c_ = std::make_unique<XInjector::conn>();
  inj->c_->dpy = dpy;
  // A server that goes away must not take the process with it: the host reports
  // it and stops.
  xtrap::Survive(dpy, &inj->c_->lost);
  inj->fd_.store(ConnectionNumber(dpy));
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    return Error("inject: the X server offers no XTEST extension, so input cannot be injected");
  }
  const int s = DefaultScreen(dpy);
  inj->target_ = {s, 0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s)};
  return inj;
}

XInjector::XInjector() = default;

XInjector::~XInjector() { Close(); }

void XInjector::Close() {
  std::unique_lock lk(mu_, std::defer_lock);
  const int fd = fd_.exchange(-1);
  if (lk.try_lock_for(closeWait) && c_ && fd >= 0) {
    c_->letGo();
    // A server that finds the connection cut may drop what it had not read yet,
    // the releases among it: wait for its answer, on a task of its own so the
    // wait has a bound; the cut below ends a wait on a frozen server.
    ::Display* dpy = c_->dpy;
    std::promise<void> synced;
    std::future<void> answered = synced.get_future();
    std::thread sync([dpy, &synced] {
      XSync(dpy, False);
      synced.set_value();
    });
    (void)answered.wait_for(closeWait);
    xtrap::Sever(fd);
    sync.join();
  } else {
    // A call hangs on the server while holding the lock; cutting wakes it.
    xtrap::Sever(fd);
  }
  if (!lk.owns_lock()) lk.lock();
  c_.reset();
}

void XInjector::SetTarget(const XTarget& t) {
  std::lock_guard lk(mu_);
  target_ = t;
}

XTarget XInjector::Target() {
  std::lock_guard lk(mu_);
  return target_;
}

Error XInjector::flush(const char* what) {
  xtrap::Trap trap;
  const int code = trap.Sync(c_->dpy);
  if (c_->lost.load()) return Errorf("inject: the connection to the X server broke while sending {}", what);
  if (code) return Errorf("inject: the X server refused {} (X error {})", what, code);
  return Error();
}

Error XInjector::moveTo(int32_t x, int32_t y) {
  if (x == input::NoPosition && y == input::NoPosition) return Error();
  const XTarget& t = target_;
  x = std::clamp(x, 0, std::max(t.W - 1, 0));
  y = std::clamp(y, 0, std::max(t.H - 1, 0));
  if (t.Screen == DefaultScreen(c_->dpy)) {
    XTestFakeMotionEvent(c_->dpy, t.Screen, t.X + x, t.Y + y, CurrentTime);
  } else {
    // The server's XTest leaves the pointer on its screen whatever screen a motion
    // names; a warp crosses over.
    XWarpPointer(c_->dpy, None, RootWindow(c_->dpy, t.Screen), 0, 0, 0, 0, t.X + x, t.Y + y);
  }
  return Error();
}

Error XInjector::button(const input::Input& in, unsigned b, bool down) {
  (void)moveTo(in.X, in.Y);
  XTestFakeButtonEvent(c_->dpy, b, down ? True : False, CurrentTime);
  conn::note(c_->buttonsDown, b, down);
  return flush("a button");
}

Error XInjector::wheel(const input::Input& in, int32_t& rest, int32_t delta, unsigned up, unsigned down) {
  (void)moveTo(in.X, in.Y);
  // In 64 bits: a delta near the limits of 32 plus what was left must not wrap.
  const int64_t total = int64_t{rest} + delta;
  const int64_t clicks = total / wheelClick;
  rest = static_cast<int32_t>(total - clicks * wheelClick);
  const unsigned b = clicks > 0 ? up : down;
  // A turn beyond any real wheel's is cut to a screenful of clicks.
  const int64_t n = std::min<int64_t>(clicks < 0 ? -clicks : clicks, 100);
  for (int64_t i = 0; i < n; i++) {
    XTestFakeButtonEvent(c_->dpy, b, True, CurrentTime);
    XTestFakeButtonEvent(c_->dpy, b, False, CurrentTime);
  }
  return flush("a wheel turn");
}

Error XInjector::key(int32_t arg, bool down) {
  const uint32_t sym = KeysymOf(arg);
  if (sym == 0) return Errorf("inject: key code {:#x} has no X key", arg);
  const KeyCode kc = XKeysymToKeycode(c_->dpy, sym);
  if (kc == 0) return Errorf("inject: the keyboard map has no key for keysym {:#x}", sym);
  XTestFakeKeyEvent(c_->dpy, kc, down ? True : False, CurrentTime);
  conn::note(c_->keysDown, kc, down);
  return flush("a key");
}

Error XInjector::Inject(const input::Input& in) {
  std::lock_guard lk(mu_);
  if (!c_) return Error("inject: the injector is closed");
  switch (in.Kind) {
    case input::KindMove:
      if (Error err = moveTo(in.X, in.Y)) return err;
      return flush("a pointer move");
    case input::KindButtonDown:
    case input::KindButtonUp: {
      static constexpr unsigned xButton[] = {1, 3, 2};
      if (in.Arg < 0 || in.Arg > 2) return Error("inject: unknown mouse button");
      return button(in, xButton[in.Arg], in.Kind == input::KindButtonDown);
    }
    case input::KindWheel:
      return wheel(in, restV_, in.Arg, 4, 5);
    case input::KindWheelH:
      return wheel(in, restH_, in.Arg, 7, 6);
    case input::KindKeyDown:
    case input::KindKeyUp:
      return key(in.Arg, in.Kind == input::KindKeyDown);
  }
  return Error("inject: unknown input kind");
}

Error XInjector::InjectText(std::string_view text) {
  std::lock_guard lk(mu_);
  if (!c_) return Error("inject: the injector is closed");
  ::Display* dpy = c_->dpy;
  c_->giveBack(true);
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(dpy, &minKc, &maxKc);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
  if (!map) return Error("inject: cannot read the keyboard map");
  std::vector<KeySym> syms(map, map + static_cast<size_t>(maxKc - minKc + 1) * per);
  XFree(map);
  auto symAt = [&](int kc, int level) {
    return level < per ? syms[static_cast<size_t>(kc - minKc) * per + level] : NoSymbol;
  };
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  int nextSpare = minKc;
  size_t reuse = 0;  // the next lent key to lend again

  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    i += DecodeUTF8(text, i, cp);
    if (cp == '\r') {
      if (i < text.size() && text[i] == '\n') continue;  // CR LF is one line break
      cp = '\n';
    }
    const KeySym want = keysymOfChar(cp);
    int kc = 0, level = 0;
    for (int k = minKc; k <= maxKc && kc == 0; k++) {
      for (int l = 0; l < std::min(per, 2); l++) {
        if (symAt(k, l) == want) {
          kc = k;
          level = l;
          break;
        }
      }
    }
    if (kc == 0) {
      // A key with nothing on it, lent this keysym on both levels; once none is
      // left, the keys lent already, in turn, oldest first.
      while (nextSpare <= maxKc) {
        bool empty = true;
        for (int l = 0; l < per && empty; l++) empty = symAt(nextSpare, l) == NoSymbol;
        if (empty) break;
        nextSpare++;
      }
      if (per < 2 || (nextSpare > maxKc && c_->lent.empty())) {
        return Errorf("inject: no free key to type U+{:04X} through", static_cast<uint32_t>(cp));
      }
      if (nextSpare <= maxKc) {
        kc = nextSpare;
        std::vector<KeySym> was(syms.begin() + static_cast<ptrdiff_t>(kc - minKc) * per,
                                syms.begin() + static_cast<ptrdiff_t>(kc - minKc + 1) * per);
        c_->lent.emplace_back(static_cast<KeyCode>(kc), was);
      } else {
        kc = c_->lent[reuse++ % c_->lent.size()].first;
        // The key's earlier character must have reached the clients before the
        // key means another: the server delivers its presses before it announces
        // the new map.
        if (Error err = flush("a text")) return err;
      }
      for (int l = 0; l < 2; l++) syms[static_cast<size_t>(kc - minKc) * per + l] = want;
      XChangeKeyboardMapping(dpy, kc, per, &syms[static_cast<size_t>(kc - minKc) * per], 1);
      if (Error err = flush("a keyboard map change")) return err;
    }
    const bool shifted = level == 1 && shift != 0;
    if (shifted) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, static_cast<unsigned>(kc), True, CurrentTime);
    XTestFakeKeyEvent(dpy, static_cast<unsigned>(kc), False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  }
  return flush("a text");
}

}  // namespace vl::inject
