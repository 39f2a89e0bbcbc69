// GoogleTest before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <X11/keysym.h>
#include <stdlib.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/scope.h"
#include "inject/xinject.h"
#include "testsupport/xwindow.h"

namespace vl::inject {
namespace {

using testsupport::XWindow;

TEST(KeysymOf, Table) {
  const struct {
    int32_t arg;
    uint32_t sym;
  } cases[] = {
      {0x41, XK_a},          {0x5A, XK_z},
      {0x141, XK_a},  // the extended bit means nothing for a letter
      {0x30, XK_0},          {0x39, XK_9},
      {0x60, XK_KP_0},       {0x69, XK_KP_9},
      {0x70, XK_F1},         {0x87, XK_F24},
      {0x0D, XK_Return},     {0x10D, XK_KP_Enter},
      {0x11, XK_Control_L},  {0x111, XK_Control_R},
      {0x12, XK_Alt_L},      {0x112, XK_Alt_R},
      {0xA3, XK_Control_R},  {0xA5, XK_Alt_R},
      {0x10, XK_Shift_L},    {0xA1, XK_Shift_R},
      {0x125, XK_Left},      {0x25, XK_Left},
      {0x26, XK_Up},         {0x27, XK_Right},
      {0x28, XK_Down},       {0x21, XK_Prior},
      {0x22, XK_Next},       {0x2E, XK_Delete},
      {0x5B, XK_Super_L},    {0x5D, XK_Menu},
      {0x20, XK_space},      {0x1B, XK_Escape},
      {0x08, XK_BackSpace},  {0x09, XK_Tab},
      {0xBA, XK_semicolon},  {0xBF, XK_slash},
      {0xC0, XK_grave},      {0xDE, XK_apostrophe},
      {0x6F, XK_KP_Divide},  {0x6A, XK_KP_Multiply},
      {0xAD, XF86XK_AudioMute},
      {0x00, 0},             {0xFF, 0},
      {0x07, 0},             {0x88, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeysymOf(c.arg), c.sym) << std::hex << c.arg;
}

// Each case has a test window filling the default screen.
class XInjectorTest : public testsupport::TwoScreenSuite {
 protected:
  void SetUp() override {
    auto w = XWindow::Open(server->display(), 0, 0, 0, 640, 480, std::vector<uint32_t>(640 * 480, 0x336699));
    ASSERT_TRUE(w.ok()) << w.error().message();
    win = std::move(*w);
    auto i = OpenX();
    ASSERT_TRUE(i.ok()) << i.error().message();
    inj = std::move(*i);
  }

  // Where the pointer is: its screen and its place on that screen's root.
  struct spot {
    int screen, x, y;
    bool operator==(const spot&) const = default;
  };
  spot pointer() {
    ::Display* d = win->dpy();
    for (int s = 0; s < ScreenCount(d); s++) {
      ::Window r, c;
      int rx, ry, wx, wy;
      unsigned m;
      if (XQueryPointer(d, RootWindow(d, s), &r, &c, &rx, &ry, &wx, &wy, &m)) return {s, rx, ry};
    }
    return {-1, 0, 0};
  }

  // The next event that is not a pointer motion.
  XEvent nextNonMotion() {
    for (;;) {
      auto ev = win->Next();
      if (!ev) {
        ADD_FAILURE() << "no event";
        return XEvent{};
      }
      if (ev->type != MotionNotify) return *ev;
    }
  }

  std::unique_ptr<XWindow> win;
  std::unique_ptr<XInjector> inj;
};

input::Input at(uint8_t kind, int32_t x, int32_t y, int32_t arg = 0) { return {0, kind, x, y, arg}; }

TEST_F(XInjectorTest, MovesLandOnTheExactPixel) {
  const struct {
    XTarget target;
    int32_t x, y;
    spot want;
  } cases[] = {
      {{0, 0, 0, 640, 480}, 0, 0, {0, 0, 0}},
      {{0, 0, 0, 640, 480}, 639, 479, {0, 639, 479}},
      {{0, 0, 0, 640, 480}, 320, 240, {0, 320, 240}},
      {{0, 0, 0, 640, 480}, 5000, -3, {0, 639, 0}},
      // A monitor that covers part of its screen.
      {{0, 100, 50, 200, 100}, 0, 0, {0, 100, 50}},
      {{0, 100, 50, 200, 100}, 199, 99, {0, 299, 149}},
      {{0, 100, 50, 200, 100}, 100, 50, {0, 200, 100}},
      {{0, 100, 50, 200, 100}, -7, 1000, {0, 100, 149}},
      // The monitor of the second screen.
      {{1, 0, 0, 320, 240}, 0, 0, {1, 0, 0}},
      {{1, 0, 0, 320, 240}, 319, 239, {1, 319, 239}},
      {{1, 0, 0, 320, 240}, 160, 120, {1, 160, 120}},
  };
  for (const auto& c : cases) {
    inj->SetTarget(c.target);
    ASSERT_FALSE(inj->Inject(at(input::KindMove, c.x, c.y)));
    EXPECT_EQ(pointer(), c.want) << c.x << "," << c.y << " on screen " << c.target.Screen;
  }
  // No position: the pointer stays.
  ASSERT_FALSE(inj->Inject(at(input::KindMove, input::NoPosition, input::NoPosition)));
  EXPECT_EQ(pointer(), (spot{1, 160, 120}));
}

TEST_F(XInjectorTest, ClicksAndWheelsArriveAsButtons) {
  inj->SetTarget({0, 0, 0, 640, 480});
  const struct {
    input::Input in;
    std::vector<std::pair<int, unsigned>> want;  // event type, X button
  } cases[] = {
      {at(input::KindButtonDown, 10, 20, 0), {{ButtonPress, 1}}},
      {at(input::KindButtonUp, 10, 20, 0), {{ButtonRelease, 1}}},
      {at(input::KindButtonDown, 10, 20, 1), {{ButtonPress, 3}}},
      {at(input::KindButtonUp, 10, 20, 1), {{ButtonRelease, 3}}},
      {at(input::KindButtonDown, 10, 20, 2), {{ButtonPress, 2}}},
      {at(input::KindButtonUp, 10, 20, 2), {{ButtonRelease, 2}}},
      {at(input::KindWheel, 10, 20, 240), {{ButtonPress, 4}, {ButtonRelease, 4}, {ButtonPress, 4}, {ButtonRelease, 4}}},
      {at(input::KindWheel, 10, 20, -60), {}},
      {at(input::KindWheel, 10, 20, -60), {{ButtonPress, 5}, {ButtonRelease, 5}}},
      {at(input::KindWheel, 10, 20, 100), {}},
      {at(input::KindWheel, 10, 20, 20), {{ButtonPress, 4}, {ButtonRelease, 4}}},
      {at(input::KindWheelH, 10, 20, 120), {{ButtonPress, 7}, {ButtonRelease, 7}}},
      {at(input::KindWheelH, 10, 20, -130), {{ButtonPress, 6}, {ButtonRelease, 6}}},
      {at(input::KindWheelH, 10, 20, -110), {{ButtonPress, 6}, {ButtonRelease, 6}}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(inj->Inject(c.in));
    for (const auto& [type, b] : c.want) {
      const XEvent ev = nextNonMotion();
      EXPECT_EQ(ev.type, type) << "arg " << c.in.Arg;
      EXPECT_EQ(ev.xbutton.button, b) << "arg " << c.in.Arg;
      EXPECT_EQ(ev.xbutton.x, 10);
      EXPECT_EQ(ev.xbutton.y, 20);
    }
  }
  // Nothing more arrived than asked for.
  ASSERT_FALSE(inj->Inject(at(input::KindButtonDown, 30, 40, 0)));
  const XEvent ev = nextNonMotion();
  EXPECT_EQ(ev.type, ButtonPress);
  EXPECT_EQ(ev.xbutton.x, 30);
  ASSERT_FALSE(inj->Inject(at(input::KindButtonUp, 30, 40, 0)));
  nextNonMotion();

  EXPECT_EQ(inj->Inject(at(input::KindButtonDown, 1, 1, 3)).message(), "inject: unknown mouse button");
  EXPECT_EQ(inj->Inject(at(0, 1, 1)).message(), "inject: unknown input kind");
  EXPECT_EQ(inj->Inject(at(8, 1, 1)).message(), "inject: unknown input kind");
}

TEST_F(XInjectorTest, KeysArriveWithTheirModifiers) {
  const struct {
    uint8_t kind;
    int32_t arg;
    int type;
    unsigned long sym;
    unsigned state;  // modifiers held when the event happened
  } cases[] = {
      {input::KindKeyDown, 0x10, KeyPress, XK_Shift_L, 0},
      {input::KindKeyDown, 0x41, KeyPress, XK_A, ShiftMask},
      {input::KindKeyUp, 0x41, KeyRelease, XK_A, ShiftMask},
      {input::KindKeyUp, 0x10, KeyRelease, XK_Shift_L, ShiftMask},
      {input::KindKeyDown, 0xA2, KeyPress, XK_Control_L, 0},
      {input::KindKeyDown, 0x43, KeyPress, XK_c, ControlMask},
      {input::KindKeyUp, 0x43, KeyRelease, XK_c, ControlMask},
      {input::KindKeyUp, 0xA2, KeyRelease, XK_Control_L, ControlMask},
      {input::KindKeyDown, 0x10D, KeyPress, XK_KP_Enter, 0},
      {input::KindKeyUp, 0x10D, KeyRelease, XK_KP_Enter, 0},
      {input::KindKeyDown, 0x125, KeyPress, XK_Left, 0},
      {input::KindKeyUp, 0x125, KeyRelease, XK_Left, 0},
      {input::KindKeyDown, 0x70, KeyPress, XK_F1, 0},
      {input::KindKeyUp, 0x70, KeyRelease, XK_F1, 0},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(inj->Inject(at(c.kind, 0, 0, c.arg))) << std::hex << c.arg;
    const XEvent ev = nextNonMotion();
    EXPECT_EQ(ev.type, c.type) << std::hex << c.arg;
    EXPECT_EQ(win->Keysym(ev.xkey), c.sym) << std::hex << c.arg;
    EXPECT_EQ(ev.xkey.state & (ShiftMask | ControlMask), c.state) << std::hex << c.arg;
  }
  EXPECT_EQ(inj->Inject(at(input::KindKeyDown, 0, 0, 0xFF)).message(), "inject: key code 0xff has no X key");
}

// A viewer's wheel delta near the limit of 32 bits is millions of clicks; a turn is
// cut to 100 so that one input cannot keep the injector busy for minutes.
TEST_F(XInjectorTest, AHugeWheelTurnIsCut) {
  inj->SetTarget({0, 0, 0, 640, 480});
  ASSERT_FALSE(inj->Inject(at(input::KindWheel, 5, 5, INT32_MAX)));
  ASSERT_FALSE(inj->Inject(at(input::KindWheelH, 5, 5, INT32_MIN)));
  int down = 0, left = 0;
  while (auto ev = win->Next(std::chrono::milliseconds(500))) {
    if (ev->type == ButtonPress && ev->xbutton.button == 4) down++;
    if (ev->type == ButtonPress && ev->xbutton.button == 6) left++;
  }
  EXPECT_EQ(down, 100);
  EXPECT_EQ(left, 100);
}

// XTest's presses outlive the connection; the injector lets go of its own.
TEST_F(XInjectorTest, ClosingLetsGoOfWhatItHolds) {
  inj->SetTarget({0, 0, 0, 640, 480});
  ASSERT_FALSE(inj->Inject(at(input::KindKeyDown, 0, 0, 0x10)));
  ASSERT_FALSE(inj->Inject(at(input::KindKeyDown, 0, 0, 0x41)));
  ASSERT_FALSE(inj->Inject(at(input::KindKeyUp, 0, 0, 0x41)));
  ASSERT_FALSE(inj->Inject(at(input::KindButtonDown, 9, 9, 0)));
  inj.reset();
  std::vector<std::pair<int, unsigned long>> got;  // type, keysym or button
  while (auto ev = win->Next(std::chrono::milliseconds(500))) {
    if (ev->type == KeyPress || ev->type == KeyRelease) got.emplace_back(ev->type, win->Keysym(ev->xkey));
    if (ev->type == ButtonPress || ev->type == ButtonRelease) got.emplace_back(ev->type, ev->xbutton.button);
  }
  const std::vector<std::pair<int, unsigned long>> want = {
      {KeyPress, XK_Shift_L}, {KeyPress, XK_A},        {KeyRelease, XK_A},
      {ButtonPress, 1},       {KeyRelease, XK_Shift_L}, {ButtonRelease, 1}};
  EXPECT_EQ(got, want);
}

// A hurried exit closes the injector while a call may hang on a frozen server: the
// close returns, and the call with an error.
TEST_F(XInjectorTest, ClosingDoesNotWaitForAFrozenServer) {
  inj->SetTarget({0, 0, 0, 640, 480});
  std::atomic<int> calls{0};
  Error stuck;
  std::thread typing([&] {
    for (int i = 0;; i++) {
      calls.fetch_add(1);
      if ((stuck = inj->Inject(at(input::KindMove, i % 640, 5)))) return;
    }
  });
  server->Signal(SIGSTOP);
  AtExit thaw{[&] { server->Signal(SIGCONT); }};
  // Whether or not a request is in flight at this moment, nothing may wait for
  // an answer now.
  inj->Close();
  typing.join();
  EXPECT_TRUE(stuck);
  EXPECT_TRUE(inj->Inject(at(input::KindMove, 1, 1)));
}

// The session's input controller and its idle release may inject from two threads.
TEST_F(XInjectorTest, InjectsFromTwoThreads) {
  std::thread other([&] {
    for (int i = 0; i < 50; i++) EXPECT_FALSE(inj->Inject(at(input::KindMove, i, i)));
  });
  for (int i = 0; i < 50; i++) {
    EXPECT_FALSE(inj->Inject(at(input::KindWheel, 5, 5, 60)));
    inj->SetTarget({0, 0, 0, 640, 480});
  }
  other.join();
  int clicks = 0;
  while (auto ev = win->Next(std::chrono::milliseconds(500))) {
    if (ev->type == ButtonPress && ev->xbutton.button == 4) clicks++;
  }
  EXPECT_EQ(clicks, 25);
}

// The characters the presses of a text stand for.
std::u32string typed(XWindow& w, size_t n) {
  std::u32string out;
  while (out.size() < n) {
    auto ev = w.Next();
    if (!ev) break;
    if (ev->type != KeyPress) continue;
    const unsigned long sym = w.Keysym(ev->xkey);
    if (sym == XK_Shift_L) continue;
    if (sym == XK_Return) {
      out += U'\n';
    } else if (sym >= 0x01000000) {
      out += static_cast<char32_t>(sym & 0xFFFFFF);
    } else {
      out += static_cast<char32_t>(sym);
    }
  }
  return out;
}

TEST_F(XInjectorTest, TypesTextWithCharactersTheMapLacks) {
  const std::u32string want = U"aB z\u00e9\u20ac\u2713\U0001F600\n!\u00e9";
  std::string text;
  for (char32_t c : want) AppendUTF8(text, c);
  ASSERT_FALSE(inj->InjectText(text));
  EXPECT_EQ(typed(*win, want.size()), want);

  // The keys lent to the characters the map lacked are given back before the next
  // text, which types as well.
  ::Display* d = win->dpy();
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  auto lentKeys = [&] {
    int per = 0;
    KeySym* m = XGetKeyboardMapping(d, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    int n = 0;
    for (int k = 0; k <= maxKc - minKc; k++) {
      if (m[k * per] == (0x01000000 | 0x2713)) n++;
    }
    XFree(m);
    return n;
  };
  EXPECT_EQ(lentKeys(), 1);
  ASSERT_FALSE(inj->InjectText("x\r\ny"));
  EXPECT_EQ(typed(*win, 3), U"x\ny");
  EXPECT_EQ(lentKeys(), 0);
  EXPECT_FALSE(inj->InjectText(""));
}

// A text lacking more characters than the keyboard has free keys types whole: the
// keys are lent again in turn. A client looking keys up late sees each key's last
// character, so the last round reads back exactly; every character arrives.
TEST_F(XInjectorTest, TextLongerThanTheFreeKeysTypesWhole) {
  ::Display* d = win->dpy();
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  int per = 0;
  KeySym* m = XGetKeyboardMapping(d, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
  ASSERT_NE(m, nullptr);
  size_t spare = 0;
  for (int k = 0; k <= maxKc - minKc; k++) {
    bool empty = true;
    for (int l = 0; l < per && empty; l++) empty = m[k * per + l] == NoSymbol;
    spare += empty ? 1 : 0;
  }
  XFree(m);
  ASSERT_GT(spare, 0u);

  std::u32string want;
  for (size_t i = 0; i < 2 * spare + 7; i++) want += static_cast<char32_t>(0x4E00 + i);  // CJK, none in the map
  std::string text;
  for (char32_t c : want) AppendUTF8(text, c);
  ASSERT_FALSE(inj->InjectText(text));
  const std::u32string got = typed(*win, want.size());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.substr(got.size() - spare), want.substr(want.size() - spare));
}

}  // namespace
}  // namespace vl::inject
