// Injection into the simulated desktop's SendInput recorder.
#include "inject/inject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "win32/sim.h"

namespace vl::inject {
namespace {

using input::Input;
using input::NoPosition;
using win32::INPUT;
using win32::sim::Desktop;

// A record in the terms of the tests: type, then dx, dy, mouseData, flags for the
// mouse, or vk, scan, flags for the keyboard.
struct Rec {
  uint32_t type;
  int64_t a, b, c, d;
  bool operator==(const Rec&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{" << r.type << ", " << r.a << ", " << r.b << ", " << r.c << ", " << r.d << "}";
}
Rec mouse(int32_t dx, int32_t dy, uint32_t data, uint32_t flags) { return {0, dx, dy, data, flags}; }
Rec keyb(uint16_t vk, uint16_t scan, uint32_t flags) { return {1, vk, scan, flags, 0}; }

Rec rec(const INPUT& in) {
  if (in.type == 0) return mouse(in.mi.dx, in.mi.dy, in.mi.mouseData, in.mi.dwFlags);
  return keyb(in.ki.wVk, in.ki.wScan, in.ki.dwFlags);
}

class InjectTest : public ::testing::Test {
 protected:
  Desktop& desk = Desktop::Get();
  void SetUp() override {
    desk.Reset();
    win32::Use(&desk.procs());
  }
  void TearDown() override { win32::Use(nullptr); }

  // One entry per SendInput call.
  std::vector<std::vector<Rec>> calls() {
    std::vector<std::vector<Rec>> out;
    for (const auto& call : desk.Sent()) {
      out.emplace_back();
      for (const INPUT& in : call) out.back().push_back(rec(in));
    }
    desk.ClearSent();
    return out;
  }
};

TEST(Mapping, AbsoluteCoordinates) {
  const mapping primary{1920, 1080};
  // A 1280x1024 monitor up and to the left of the primary one.
  const mapping left{1280, 1024, -1280, -200, -1280, -200, 3200, 1280, true};
  // A 1280-pixel monitor to its right.
  const mapping right{1280, 1024, 1920, 0, 0, 0, 3200, 1080, true};
  // The primary monitor of that same desktop, mapped through the virtual screen.
  const mapping primaryVirtual{1920, 1080, 0, 0, -1280, -200, 3200, 1280, true};
  // Wider than 32768 pixels: pixel x 65536 no longer fits in 32 bits.
  const mapping wide{40000, 1};
  const mapping wideVirtual{40000, 1, 0, 0, 0, 0, 40000, 1, true};
  const mapping narrow{1, 1};
  const mapping noVirtual{800, 600, 0, 0, 0, 0, 0, 0, true};
  struct Case {
    const char* name;
    const mapping* m;
    int32_t x, y, ax, ay;
  } cases[] = {
      {"primary top-left", &primary, 0, 0, 0, 0},
      {"primary 1,1", &primary, 1, 1, 35, 61},
      {"primary middle", &primary, 960, 540, 32768, 32768},
      {"primary bottom-right", &primary, 1919, 1079, 65502, 65476},
      {"primary beyond the right", &primary, 5000, -3, 65502, 0},
      {"primary just outside bottom-left", &primary, -1, 1080, 0, 65476},
      {"left top-left", &left, 0, 0, 0, 0},
      {"left bottom-right", &left, 1279, 1023, 26194, 52378},
      {"left just outside top-left", &left, -1, -1, 0, 0},
      {"left just outside bottom-right", &left, 1280, 1024, 26194, 52378},
      {"right top-left", &right, 0, 0, 39322, 0},
      {"right bottom-right", &right, 1279, 1023, 65516, 62078},
      {"right just outside", &right, 1280, 1024, 65516, 62078},
      {"primary through the virtual screen", &primaryVirtual, 0, 0, 26215, 10240},
      {"primary through the virtual screen, corner", &primaryVirtual, 1919, 1079, 65516, 65485},
      {"wide", &wide, 39999, 0, 65535, 0},
      {"wide through the virtual screen", &wideVirtual, 39999, 0, 65535, 0},
      {"one pixel wide", &narrow, 7, 7, 0, 0},
      {"virtual screen unknown", &noVirtual, 400, 300, 32768, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.m->abs(c.x, c.y), (std::pair<int32_t, int32_t>{c.ax, c.ay}));
  }
}

TEST_F(InjectTest, MouseRecords) {
  Injector inj(1920, 1080);
  struct Case {
    const char* name;
    Input in;
    std::vector<Rec> want;  // one call, or none when empty
  } cases[] = {
      {"move", {0, 1, 1919, 1079, 0}, {mouse(65502, 65476, 0, 0x8001)}},
      {"move without a position", {0, 1, NoPosition, NoPosition, 0}, {}},
      {"left down at a place", {0, 2, 960, 540, 0}, {mouse(32768, 32768, 0, 0x8001), mouse(0, 0, 0, 0x2)}},
      {"left up where the pointer is", {0, 3, NoPosition, NoPosition, 0}, {mouse(0, 0, 0, 0x4)}},
      {"right down", {0, 2, NoPosition, NoPosition, 1}, {mouse(0, 0, 0, 0x8)}},
      {"right up", {0, 3, NoPosition, NoPosition, 1}, {mouse(0, 0, 0, 0x10)}},
      {"middle down", {0, 2, NoPosition, NoPosition, 2}, {mouse(0, 0, 0, 0x20)}},
      {"middle up", {0, 3, NoPosition, NoPosition, 2}, {mouse(0, 0, 0, 0x40)}},
      {"wheel back", {0, 4, 0, 0, -120}, {mouse(0, 0, 0, 0x8001), mouse(0, 0, 0xFFFFFF88u, 0x800)}},
      {"horizontal wheel", {0, 7, NoPosition, NoPosition, 240}, {mouse(0, 0, 240, 0x1000)}},
      // Only one of X and Y absent is a position, clamped.
      {"half a position", {0, 1, NoPosition, 5, 0}, {mouse(0, 304, 0, 0x8001)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(inj.Inject(c.in));
    auto got = calls();
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_THAT(got, ::testing::ElementsAre(c.want));
    }
  }
}

TEST_F(InjectTest, SecondaryMonitorMovesCarryTheVirtualDeskFlag) {
  Injector inj(1920, 1080);
  inj.SetDisplay(1280, 1024, 1920, 0, 0, 0, 3200, 1080);
  ASSERT_FALSE(inj.Inject({0, 2, 0, 0, 0}));
  EXPECT_THAT(calls(), ::testing::ElementsAre(::testing::ElementsAre(mouse(39322, 0, 0, 0xC001),
                                                                      mouse(0, 0, 0, 0x2))));
  inj.SetPrimary(1920, 1080);
  ASSERT_FALSE(inj.Inject({0, 1, 960, 540, 0}));
  EXPECT_THAT(calls(), ::testing::ElementsAre(::testing::ElementsAre(mouse(32768, 32768, 0, 0x8001))));
}

TEST_F(InjectTest, RefusedInputSendsNothing) {
  Injector inj(100, 100);
  struct Case {
    Input in;
    const char* want;
  } cases[] = {
      {{0, 2, 1, 1, 3}, "inject: unknown mouse button"},
      {{0, 3, 1, 1, -1}, "inject: unknown mouse button"},
      {{0, 0, 1, 1, 0}, "inject: unknown input kind"},
      {{0, 8, 1, 1, 0}, "inject: unknown input kind"},
  };
  for (const Case& c : cases) EXPECT_EQ(inj.Inject(c.in).message(), c.want);
  EXPECT_TRUE(calls().empty());
}

// Keys without a character keep their code and their extended flag in every layout;
// their scan codes come from the layout of the foreground window.
TEST_F(InjectTest, Keys) {
  Injector inj(100, 100);
  struct Case {
    const char* name;
    Input in;
    Rec want;
  } cases[] = {
      {"left arrow", {0, 5, 0, 0, 0x25}, keyb(0x25, 0x4B, 0x1)},
      {"left arrow up", {0, 6, 0, 0, 0x25}, keyb(0x25, 0x4B, 0x3)},
      {"right Alt", {0, 5, 0, 0, 0x1A5}, keyb(0xA5, 0x38, 0x1)},
      {"right Alt without the flag", {0, 5, 0, 0, 0xA5}, keyb(0xA5, 0x38, 0x1)},
      {"right Control", {0, 5, 0, 0, 0x1A3}, keyb(0xA3, 0x1D, 0x1)},
      {"left Shift", {0, 5, 0, 0, 0xA0}, keyb(0xA0, 0x2A, 0)},
      {"keypad divide", {0, 5, 0, 0, 0x6F}, keyb(0x6F, 0x35, 0x1)},
      // By code, not by what the scan code maps to (Num Lock's Home).
      {"keypad 7", {0, 5, 0, 0, 0x67}, keyb(0x67, 0x47, 0)},
      {"keypad Enter", {0, 5, 0, 0, 0x10D}, keyb(0x0D, 0x1C, 0x1)},
      {"higher bits ignored", {0, 5, 0, 0, 0x7F0D}, keyb(0x0D, 0x1C, 0x1)},
      {"F1", {0, 5, 0, 0, 0x70}, keyb(0x70, 0x3B, 0)},
      {"no scan code", {0, 5, 0, 0, 0x7C}, keyb(0x7C, 0, 0)},
  };
  for (const char* layout : {"us", "de", "fr"}) {
    ASSERT_TRUE(desk.SetLayout(layout));
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << layout << ": " << c.name);
      ASSERT_FALSE(inj.Inject(c.in));
      EXPECT_THAT(calls(), ::testing::ElementsAre(::testing::ElementsAre(c.want)));
      if (c.in.Kind == input::KindKeyDown) ASSERT_FALSE(inj.Inject({0, 6, 0, 0, c.in.Arg}));
      calls();
    }
  }
}

// The records of a text typed unit by unit.
std::vector<Rec> typed(std::u16string_view units) {
  std::vector<Rec> out;
  for (char16_t u : units) {
    out.push_back(keyb(0, u, 0x4));
    out.push_back(keyb(0, u, 0x6));
  }
  return out;
}

Rec shiftDown() { return keyb(0xA0, 0x2A, 0); }
Rec shiftUp() { return keyb(0xA0, 0x2A, 0x2); }

// Letters and digits by the character in the foreground window's layout, other keys
// by their place on a US keyboard; whether the layout was set before the injector
// started or switched after it typed.
TEST_F(InjectTest, KeysFollowTheForegroundLayout) {
  struct Case {
    const char* layout;
    int32_t arg;
    std::vector<Rec> press;  // one SendInput call
  } cases[] = {
      {"us", 'Z', {keyb('Z', 0x2C, 0)}},
      {"us", 'Y', {keyb('Y', 0x15, 0)}},
      {"us", '1', {keyb('1', 0x02, 0)}},
      {"us", 0xBD, {keyb(0xBD, 0x0C, 0)}},
      {"us", 0xBA, {keyb(0xBA, 0x27, 0)}},
      // QWERTZ: Z and Y swapped; the US -, ;, [ and / places are ß, ö, ü and -.
      {"de", 'Z', {keyb('Z', 0x15, 0)}},
      {"de", 'Y', {keyb('Y', 0x2C, 0)}},
      {"de", '1', {keyb('1', 0x02, 0)}},
      {"de", 0xBD, {keyb(0xDB, 0x0C, 0)}},
      {"de", 0xBA, {keyb(0xC0, 0x27, 0)}},
      {"de", 0xDB, {keyb(0xBA, 0x1A, 0)}},
      {"de", 0xBF, {keyb(0xBD, 0x35, 0)}},
      // AZERTY: A, Q, Z, W and M elsewhere; digits on the shifted level; the US ;
      // place is M.
      {"fr", 'A', {keyb('A', 0x10, 0)}},
      {"fr", 'Q', {keyb('Q', 0x1E, 0)}},
      {"fr", 'Z', {keyb('Z', 0x11, 0)}},
      {"fr", 'W', {keyb('W', 0x2C, 0)}},
      {"fr", 'M', {keyb('M', 0x27, 0)}},
      {"fr", '1', {shiftDown(), keyb('1', 0x02, 0), shiftUp()}},
      {"fr", '0', {shiftDown(), keyb('0', 0x0B, 0), shiftUp()}},
      {"fr", 0xBA, {keyb('M', 0x27, 0)}},
      {"fr", 0xBD, {keyb(0xDB, 0x0C, 0)}},
      // No Latin letters: typed as text.
      {"ru", 'A', typed(u"a")},
      {"ru", '1', {keyb('1', 0x02, 0)}},
      {"ru", 0xBA, {keyb(0xBA, 0x27, 0)}},
  };
  for (bool switched : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (switched ? "switched to " : "set before ") << c.layout
                                        << ", key 0x" << std::hex << c.arg);
      desk.Reset();
      if (!switched) ASSERT_TRUE(desk.SetLayout(c.layout));
      Injector inj(100, 100);
      if (switched) {
        ASSERT_FALSE(inj.Inject({0, 5, 0, 0, 'Q'}));
        ASSERT_FALSE(inj.Inject({0, 6, 0, 0, 'Q'}));
        calls();
        ASSERT_TRUE(desk.SetLayout(c.layout));
      }
      ASSERT_FALSE(inj.Inject({0, 5, 0, 0, c.arg}));
      EXPECT_THAT(calls(), ::testing::ElementsAre(c.press));
    }
  }
}

// What the modifiers the injector holds change: no Shift added for a digit while
// any modifier is held, a letter the layout lacks pressed by its code for a
// shortcut, and a text typed without Control and Alt.
TEST_F(InjectTest, KeysUnderModifiers) {
  const Rec lctrl = keyb(0xA2, 0x1D, 0), ralt = keyb(0xA5, 0x38, 0x1);
  auto up = [](Rec r) {
    r.c |= 0x2;
    return r;
  };
  struct Case {
    const char* name;
    const char* layout;
    std::vector<int32_t> held;
    int32_t arg;
    std::vector<std::vector<Rec>> want;
  } cases[] = {
      {"Control+1 on fr", "fr", {0xA2}, '1', {{keyb('1', 0x02, 0)}}},
      {"Shift+1 on fr", "fr", {0xA0}, '1', {{keyb('1', 0x02, 0)}}},
      {"AltGr+0 on fr", "fr", {0xA2, 0x1A5}, '0', {{keyb('0', 0x0B, 0)}}},
      {"AltGr+Q on de", "de", {0x1A5}, 'Q', {{keyb('Q', 0x10, 0)}}},
      {"Control+C on ru", "ru", {0xA2}, 'C', {{keyb('C', 0x2E, 0)}}},
      {"Alt+F on ru", "ru", {0xA4}, 'F', {{keyb('F', 0x21, 0)}}},
      {"Shift+A on ru", "ru", {0xA0}, 'A', {typed(u"A")}},
      {"AltGr+A on ru", "ru", {0xA2, 0x1A5}, 'A',
       {{up(lctrl), up(ralt)}, typed(u"a"), {lctrl, ralt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk.Reset();
    ASSERT_TRUE(desk.SetLayout(c.layout));
    Injector inj(100, 100);
    for (int32_t h : c.held) ASSERT_FALSE(inj.Inject({0, 5, 0, 0, h}));
    calls();
    ASSERT_FALSE(inj.Inject({0, 5, 0, 0, c.arg}));
    EXPECT_EQ(calls(), c.want);
  }
}

TEST_F(InjectTest, TextLetsGoOfControlAndAlt) {
  Injector inj(100, 100);
  for (int32_t h : {0xA0, 0xA2, 0xA4}) ASSERT_FALSE(inj.Inject({0, 5, 0, 0, h}));
  calls();
  ASSERT_FALSE(inj.InjectText("x"));
  // Shift stays: it changes no Unicode character.
  EXPECT_EQ(calls(), (std::vector<std::vector<Rec>>{{keyb(0xA2, 0x1D, 0x2), keyb(0xA4, 0x38, 0x2)},
                                                    typed(u"x"),
                                                    {keyb(0xA2, 0x1D, 0), keyb(0xA4, 0x38, 0)}}));
}

// A key comes up as the key its press pressed, whatever layout is in effect then.
TEST_F(InjectTest, ReleaseAfterASwitch) {
  struct Case {
    const char* from;
    const char* to;
    int32_t arg;
    std::vector<std::vector<Rec>> release;
  } cases[] = {
      {"de", "us", 'Z', {{keyb('Z', 0x15, 0x2)}}},
      {"fr", "us", '1', {{keyb('1', 0x02, 0x2)}}},
      {"de", "fr", 0xBA, {{keyb(0xC0, 0x27, 0x2)}}},
      {"ru", "us", 'A', {}},  // typed as text: nothing to let go of
      {"us", "de", 0x1A5, {{keyb(0xA5, 0x38, 0x3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " to " << c.to << ", key 0x" << std::hex << c.arg);
    desk.Reset();
    ASSERT_TRUE(desk.SetLayout(c.from));
    Injector inj(100, 100);
    ASSERT_FALSE(inj.Inject({0, 5, 0, 0, c.arg}));
    const auto pressed = calls();
    ASSERT_TRUE(desk.SetLayout(c.to));
    // Held down, the key repeats as it was pressed.
    ASSERT_FALSE(inj.Inject({0, 5, 0, 0, c.arg}));
    EXPECT_EQ(calls(), pressed);
    ASSERT_FALSE(inj.Inject({0, 6, 0, 0, c.arg}));
    EXPECT_EQ(calls(), c.release);
  }
}

TEST_F(InjectTest, APlaceTheLayoutLacksFails) {
  ASSERT_TRUE(desk.SetLayout("ru"));
  Injector inj(100, 100);
  // The key between left Shift and Z, which a Russian layout has not.
  const Error err = inj.Inject({0, 5, 0, 0, 0xE2});
  EXPECT_TRUE(Is(err, input::ErrNoKey)) << err.message();
  EXPECT_THAT(err.message(), ::testing::StartsWith("inject: the keyboard has no key for "));
  EXPECT_TRUE(calls().empty());
}

// Win+L is refused by the input controller while a Windows key is held, before it
// reaches the injector; what reaches the injector is typed as it is.
TEST_F(InjectTest, WinLReachingTheInjectorIsTyped) {
  Injector inj(100, 100);
  for (Input in : {Input{0, 5, 0, 0, 0x5B}, Input{0, 5, 0, 0, 0x4C}, Input{0, 6, 0, 0, 0x4C},
                   Input{0, 6, 0, 0, 0x5B}}) {
    ASSERT_FALSE(inj.Inject(in));
  }
  EXPECT_THAT(calls(), ::testing::ElementsAre(::testing::ElementsAre(keyb(0x5B, 0x5B, 0x1)),
                                              ::testing::ElementsAre(keyb(0x4C, 0x26, 0)),
                                              ::testing::ElementsAre(keyb(0x4C, 0x26, 0x2)),
                                              ::testing::ElementsAre(keyb(0x5B, 0x5B, 0x3))));
}

TEST_F(InjectTest, Text) {
  Injector inj(100, 100);
  std::u16string hundred(100, u'a');
  std::string hundredUTF8(100, 'a');
  // 63 units, then a character outside the basic plane, then 10 more.
  std::string straddle = std::string(63, 'b') + "\xF0\x9F\x98\x80" + std::string(10, 'c');
  std::u16string straddle16 = std::u16string(63, u'b') + u"\xD83D\xDE00" + std::u16string(10, u'c');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::vector<Rec>> want;
  } cases[] = {
      {"empty", "", {}},
      {"é", "\xC3\xA9", {typed(u"\u00E9")}},
      {"outside the basic plane", "\xF0\x9F\x98\x80", {typed(u"\xD83D\xDE00")}},
      {"invalid UTF-8", "a\xFF\xC3", {typed(u"a\uFFFD\uFFFD")}},
      {"100 units", hundredUTF8, {typed(hundred.substr(0, 64)), typed(hundred.substr(64))}},
      {"a pair at the cut", straddle, {typed(straddle16.substr(0, 63)), typed(straddle16.substr(63))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(inj.InjectText(c.text));
    EXPECT_EQ(calls(), c.want);
  }
}

TEST_F(InjectTest, SendInputFailures) {
  Injector inj(1920, 1080);
  // A click whose button record did not go in fails as a whole.
  desk.SetSendInputLimit(1);
  EXPECT_EQ(inj.Inject({0, 2, 5, 5, 0}).message(),
            "inject: SendInput failed: input was blocked by another thread");
  desk.SetSendInputLimit(-1);
  calls();
  // A text stops at the first failed call; the chunks before it were typed.
  desk.Fail("SendInput", 1, 1);
  EXPECT_EQ(inj.InjectText(std::string(200, 'x')).message(),
            "inject: SendInput failed: simulated failure of SendInput");
  auto got = calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], typed(std::u16string(64, u'x')));
}

// Re-aiming from another task while moves go out: every move lands by one whole
// mapping, the primary one or the virtual one, never a mix of the two.
TEST_F(InjectTest, RetargetWhileInjecting) {
  Injector inj(1920, 1080);
  std::atomic<bool> done{false};
  std::thread aimer([&] {
    for (int i = 0; !done.load(); i++) {
      if (i % 2) {
        inj.SetDisplay(1280, 1024, 1920, 0, 0, 0, 3200, 1080);
      } else {
        inj.SetPrimary(1920, 1080);
      }
    }
  });
  for (int i = 0; i < 2000; i++) ASSERT_FALSE(inj.Inject({0, input::KindMove, 1279, 0, 0}));
  done = true;
  aimer.join();
  for (const auto& call : calls()) {
    ASSERT_EQ(call.size(), 1u);
    const Rec r = call[0];
    EXPECT_TRUE(r == mouse(43657, 0, 0, 0x8001) || r == mouse(65516, 0, 0, 0xC001)) << r;
  }
}

}  // namespace
}  // namespace vl::inject
