// GoogleTest before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <X11/keysym.h>
#include <stdlib.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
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
  const Error none = inj->Inject(at(input::KindKeyDown, 0, 0, 0xFF));
  EXPECT_EQ(none.message(), "inject: the keyboard has no key for key code 0xff");
  EXPECT_TRUE(Is(none, input::ErrNoKey));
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


// ---------------------------------------------------------------------------------
// Keyboard layouts: the host's layout set before the injector starts or switched
// while it runs (setxkbmap between keystrokes), its group and Caps Lock.

// Sets the display's layout as a person does; "us,ru" gives two groups.
void setLayout(const std::string& layout) {
  const std::string cmd = "setxkbmap -layout " + layout + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class XLayoutTest : public XInjectorTest {
 protected:
  // What the presses of the inputs type, as a client reads them (XLookupString):
  // one keysym per key pressed that is not a modifier.
  std::vector<unsigned long> typedBy(const std::vector<input::Input>& ins, size_t n) {
    for (const input::Input& in : ins) {
      if (Error err = inj->Inject(in)) {
        ADD_FAILURE() << err.message();
        return {};
      }
    }
    return presses(n);
  }
  std::vector<unsigned long> presses(size_t n) {
    std::vector<unsigned long> out;
    while (out.size() < n) {
      auto ev = win->Next(std::chrono::milliseconds(2000));
      if (!ev) break;
      if (ev->type != KeyPress) continue;
      const unsigned long sym = win->Lookup(ev->xkey);
      if (IsModifierKey(sym) || sym == XK_ISO_Level3_Shift) continue;
      out.push_back(sym);
    }
    // Nothing more than asked for.
    while (auto ev = win->Next(std::chrono::milliseconds(100))) {
      if (ev->type == KeyPress) {
        const unsigned long sym = win->Lookup(ev->xkey);
        if (!IsModifierKey(sym) && sym != XK_ISO_Level3_Shift) out.push_back(sym);
      }
    }
    return out;
  }
  std::vector<unsigned long> typedText(const std::string& text, size_t n) {
    if (Error err = inj->InjectText(text)) {
      ADD_FAILURE() << err.message();
      return {};
    }
    return presses(n);
  }
};

input::Input down(int32_t arg) { return {0, input::KindKeyDown, 0, 0, arg}; }
input::Input up(int32_t arg) { return {0, input::KindKeyUp, 0, 0, arg}; }
std::vector<input::Input> tap(int32_t arg) { return {down(arg), up(arg)}; }
std::vector<input::Input> with(int32_t mod, int32_t arg) { return {down(mod), down(arg), up(arg), up(mod)}; }

constexpr int32_t vkShift = 0xA0, vkRAlt = 0x1A5, vkCtrl = 0xA2;

// Letters and digits by their character, everything else by its place, whether the
// layout was set before the injector opened or switched after.
TEST_F(XLayoutTest, KeysFollowTheLayoutInEffect) {
  struct key {
    std::vector<input::Input> ins;
    std::map<std::string, unsigned long> want;  // by layout
  };
  const std::vector<key> keys = {
      {tap('Z'), {{"us", XK_z}, {"de", XK_z}, {"fr", XK_z}}},
      {tap('Y'), {{"us", XK_y}, {"de", XK_y}, {"fr", XK_y}}},
      {tap('A'), {{"us", XK_a}, {"de", XK_a}, {"fr", XK_a}}},
      {tap('Q'), {{"us", XK_q}, {"de", XK_q}, {"fr", XK_q}}},
      {tap('W'), {{"us", XK_w}, {"de", XK_w}, {"fr", XK_w}}},
      {tap('M'), {{"us", XK_m}, {"de", XK_m}, {"fr", XK_m}}},
      {with(vkShift, 'Z'), {{"us", XK_Z}, {"de", XK_Z}, {"fr", XK_Z}}},
      // A French layout has its digits on the shifted level: Shift is added.
      {tap('1'), {{"us", XK_1}, {"de", XK_1}, {"fr", XK_1}}},
      {tap('0'), {{"us", XK_0}, {"de", XK_0}, {"fr", XK_0}}},
      // Places: what the layout has there.
      {tap(0xBD), {{"us", XK_minus}, {"de", XK_ssharp}, {"fr", XK_parenright}}},
      {tap(0xBA), {{"us", XK_semicolon}, {"de", XK_odiaeresis}, {"fr", XK_m}}},
      {tap(0xDB), {{"us", XK_bracketleft}, {"de", XK_udiaeresis}, {"fr", XK_dead_circumflex}}},
      {tap(0xBF), {{"us", XK_slash}, {"de", XK_minus}, {"fr", XK_exclam}}},
      {with(vkShift, '2'), {{"us", XK_at}, {"de", XK_quotedbl}, {"fr", XK_2}}},
      // AltGr by its place: the layout's third level.
      {with(vkRAlt, 'Q'), {{"us", XK_q}, {"de", XK_at}, {"fr", XK_at}}},
      {with(vkRAlt, 'E'), {{"us", XK_e}, {"de", XK_EuroSign}, {"fr", XK_EuroSign}}},
      {tap(0x125), {{"us", XK_Left}, {"de", XK_Left}, {"fr", XK_Left}}},
      {tap(0x10D), {{"us", XK_KP_Enter}, {"de", XK_KP_Enter}, {"fr", XK_KP_Enter}}},
      {tap(0x70), {{"us", XK_F1}, {"de", XK_F1}, {"fr", XK_F1}}},
  };
  for (bool switched : {false, true}) {
    for (const std::string layout : {"us", "de", "fr"}) {
      if (switched) {
        // The injector has typed under US first; the layout changes under it.
        setLayout("us");
        inj.reset();
        auto i = OpenX();
        ASSERT_TRUE(i.ok());
        inj = std::move(*i);
        ASSERT_EQ(typedBy(tap('Z'), 1), std::vector<unsigned long>{XK_z});
        setLayout(layout);
      } else {
        setLayout(layout);
        inj.reset();
        auto i = OpenX();
        ASSERT_TRUE(i.ok());
        inj = std::move(*i);
      }
      for (const key& k : keys) {
        EXPECT_EQ(typedBy(k.ins, 1), std::vector<unsigned long>{k.want.at(layout)})
            << layout << (switched ? " switched" : " before") << ", key " << input::KeyName(k.ins[k.ins.size() / 2 - 1].Arg)
            << " after " << input::KeyName(k.ins[0].Arg);
      }
    }
  }
  setLayout("us");
}

// A layout switched between a key's press and its release: the release lets go of
// the key that was pressed.
TEST_F(XLayoutTest, ReleaseLetsGoOfTheKeyPressedEvenAfterASwitch) {
  setLayout("us");
  ASSERT_FALSE(inj->Inject(down('Z')));
  setLayout("de");
  ASSERT_FALSE(inj->Inject(up('Z')));
  std::vector<std::pair<int, unsigned>> got;  // type, keycode
  while (auto ev = win->Next(std::chrono::milliseconds(300))) {
    if (ev->type == KeyPress || ev->type == KeyRelease) got.emplace_back(ev->type, ev->xkey.keycode);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, got[1].second);
  setLayout("us");
}

// Texts type exactly whatever the layout, its group and Caps Lock.
TEST_F(XLayoutTest, TextIsExactWhateverTheKeyboardState) {
  const std::u32string want = U"Hello, w\u00f6rld! @\u20ac\u00df\u00e9zy1&;[\u0439";
  std::string text;
  for (char32_t c : want) AppendUTF8(text, c);
  auto asSyms = [](const std::u32string& u) {
    std::vector<unsigned long> out;
    for (char32_t c : u) {
      if (c == U' ') out.push_back(XK_space);
      else if (c < 0x100) out.push_back(c);
      else if (c == 0x20AC) out.push_back(XK_EuroSign);
      else if (c == 0x0439) out.push_back(XK_Cyrillic_shorti);
      else out.push_back(0x01000000 | c);
    }
    return out;
  };
  ::Display* d = win->dpy();
  struct state {
    const char* layout;
    bool caps;
    int group;
  };
  for (const state& st : {state{"us", false, 0}, state{"de", false, 0}, state{"fr", false, 0},
                          state{"us", true, 0}, state{"de", true, 0}, state{"us,ru", false, 1},
                          state{"us,ru", true, 1}, state{"ru,de", false, 0}}) {
    setLayout(st.layout);
    XkbLockGroup(d, XkbUseCoreKbd, st.group);
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, st.caps ? LockMask : 0);
    XSync(d, False);
    // Keysyms of letters may come back in either form (XK_Cyrillic_shorti is not
    // U+0439's Unicode keysym); compare what they stand for.
    std::vector<unsigned long> got = typedText(text, want.size());
    for (unsigned long& g : got) {
      if (g == (0x01000000 | 0x0439)) g = XK_Cyrillic_shorti;
      if (g == (0x01000000 | 0x20AC)) g = XK_EuroSign;
    }
    EXPECT_EQ(got, asSyms(want)) << st.layout << " group " << st.group << (st.caps ? " Caps Lock" : "");
    // The keyboard's state is as it was.
    XkbStateRec now{};
    XkbGetState(d, XkbUseCoreKbd, &now);
    EXPECT_EQ((now.locked_mods & LockMask) != 0, st.caps);
    EXPECT_EQ(now.group, st.group);
  }
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  XkbLockGroup(d, XkbUseCoreKbd, 0);
  setLayout("us");
}

// AltGr held by the viewer (for a character it then sends as text) does not change
// what the text types, and stays held after it.
TEST_F(XLayoutTest, TextTypesExactlyWhileAltGrIsHeld) {
  setLayout("de");
  ASSERT_FALSE(inj->Inject(down(vkRAlt)));
  EXPECT_EQ(typedText("@q", 2), (std::vector<unsigned long>{XK_at, XK_q}));
  EXPECT_EQ(typedBy(tap('Q'), 1), std::vector<unsigned long>{XK_at});
  ASSERT_FALSE(inj->Inject(up(vkRAlt)));
  EXPECT_EQ(typedBy(tap('Q'), 1), std::vector<unsigned long>{XK_q});
  setLayout("us");
}

// A group without Latin letters (Russian): a letter is typed as itself, and with
// Control held goes to the key that has it in the first group (a shortcut).
TEST_F(XLayoutTest, LettersTheGroupLacks) {
  setLayout("us,ru");
  ::Display* d = win->dpy();
  XkbLockGroup(d, XkbUseCoreKbd, 1);
  XSync(d, False);
  EXPECT_EQ(typedBy(tap('A'), 1), std::vector<unsigned long>{XK_a});
  EXPECT_EQ(typedBy(with(vkShift, 'A'), 1), std::vector<unsigned long>{XK_A});
  // Control+C: the key of c in the first group, read in the Russian one.
  for (const input::Input& in : {down(vkCtrl), down('C'), up('C'), up(vkCtrl)}) ASSERT_FALSE(inj->Inject(in));
  unsigned keycode = 0, state = 0;
  while (auto ev = win->Next(std::chrono::milliseconds(300))) {
    if (ev->type == KeyPress && !IsModifierKey(win->Lookup(ev->xkey))) {
      keycode = ev->xkey.keycode;
      state = ev->xkey.state;
    }
  }
  EXPECT_EQ(keycode, XKeysymToKeycode(d, XK_c));
  EXPECT_TRUE(state & ControlMask);
  XkbLockGroup(d, XkbUseCoreKbd, 0);
  XSync(d, False);
  setLayout("us");
}

}  // namespace
}  // namespace vl::inject
