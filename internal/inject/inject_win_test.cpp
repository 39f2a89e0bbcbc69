// Injection through the system's own SendInput (run under Wine in the test suite):
// clicks, keys and texts arrive at a test window as the messages they should be.
#include "inject/inject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace vl::inject {
namespace {

using input::Input;
using input::NoPosition;

// The window: 300 by 200 pixels at 200,150; no frame, so its client area starts at
// its corner.
constexpr int winX = 200, winY = 150, winW = 300, winH = 200;

struct Msg {
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};
std::vector<Msg> got;

LRESULT CALLBACK recordProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
      got.push_back({msg, wp, lp});
      return 0;
  }
  return DefWindowProcW(wnd, msg, wp, lp);
}

// One window for all the tests: making and destroying a window costs a round trip
// to the X server each time.
class RealInjectTest : public ::testing::Test {
 protected:
  static inline HWND wnd = nullptr;
  int screenW = GetSystemMetrics(SM_CXSCREEN);
  int screenH = GetSystemMetrics(SM_CYSCREEN);

  static void SetUpTestSuite() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = recordProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"vl-inject-test";
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    RegisterClassW(&wc);
    wnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"inject", WS_POPUP | WS_VISIBLE, winX,
                          winY, winW, winH, nullptr, nullptr, wc.hInstance, nullptr);
    UpdateWindow(wnd);
  }
  static void TearDownTestSuite() {
    if (wnd) DestroyWindow(wnd);
  }
  void SetUp() override {
    ASSERT_NE(wnd, nullptr);
    SetForegroundWindow(wnd);
    SetFocus(wnd);
    // Let what is pending arrive, then start from an empty record.
    waitFor(0, 100);
    got.clear();
  }

  // Dispatches messages until the record holds n messages of the kinds it keeps, or
  // until ms milliseconds have passed.
  static void waitFor(size_t n, DWORD ms = 3000) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      const ULONGLONG now = GetTickCount64();
      if ((n > 0 && got.size() >= n) || now >= end) return;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    }
  }

  std::vector<UINT> kinds() const {
    std::vector<UINT> out;
    for (const Msg& m : got) out.push_back(m.msg);
    return out;
  }
};

TEST_F(RealInjectTest, ClickLandsAtTheClientCoordinates) {
  Injector inj(screenW, screenH);
  const int x = winX + 57, y = winY + 33;
  ASSERT_FALSE(inj.Inject({0, input::KindButtonDown, x, y, 0}));
  ASSERT_FALSE(inj.Inject({0, input::KindButtonUp, NoPosition, NoPosition, 0}));
  waitFor(2);
  ASSERT_THAT(kinds(), ::testing::ElementsAre(WM_LBUTTONDOWN, WM_LBUTTONUP));
  for (const Msg& m : got) {
    EXPECT_EQ(static_cast<short>(LOWORD(m.lp)), 57);
    EXPECT_EQ(static_cast<short>(HIWORD(m.lp)), 33);
  }
  POINT p;
  ASSERT_TRUE(GetCursorPos(&p));
  EXPECT_EQ(p.x, x);
  EXPECT_EQ(p.y, y);

  got.clear();
  ASSERT_FALSE(inj.Inject({0, input::KindButtonDown, winX + 1, winY + 2, 1}));
  ASSERT_FALSE(inj.Inject({0, input::KindButtonUp, winX + 1, winY + 2, 1}));
  ASSERT_FALSE(inj.Inject({0, input::KindWheel, winX + 1, winY + 2, -120}));
  waitFor(3);
  ASSERT_THAT(kinds(), ::testing::ElementsAre(WM_RBUTTONDOWN, WM_RBUTTONUP, WM_MOUSEWHEEL));
  EXPECT_EQ(LOWORD(got[0].lp), 1);
  EXPECT_EQ(HIWORD(got[0].lp), 2);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(got[2].wp), -120);
}

// Every pixel of the screen's edges and a few inside come back from the absolute
// coordinates as the very pixel asked for, through the primary mapping and through
// the virtual screen.
TEST_F(RealInjectTest, MovesLandOnTheExactPixel) {
  Injector inj(screenW, screenH);
  const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  const POINT points[] = {{0, 0},         {1, 1},          {screenW / 2, screenH / 2},
                          {screenW - 1, screenH - 1}, {screenW - 2, 3}, {317, 211}};
  for (bool virtualDesk : {false, true}) {
    if (virtualDesk) inj.SetDisplay(screenW, screenH, 0, 0, vx, vy, vw, vh);
    for (POINT want : points) {
      SCOPED_TRACE(::testing::Message() << (virtualDesk ? "virtual " : "primary ") << want.x << ","
                                        << want.y);
      ASSERT_FALSE(inj.Inject({0, input::KindMove, want.x, want.y, 0}));
      POINT p;
      ASSERT_TRUE(GetCursorPos(&p));
      EXPECT_EQ(p.x, want.x);
      EXPECT_EQ(p.y, want.y);
    }
  }
}

TEST_F(RealInjectTest, KeysArriveAsKeyAndCharacterMessages) {
  Injector inj(screenW, screenH);
  ASSERT_FALSE(inj.Inject({0, input::KindKeyDown, 0, 0, 0x41}));
  ASSERT_FALSE(inj.Inject({0, input::KindKeyUp, 0, 0, 0x41}));
  ASSERT_FALSE(inj.Inject({0, input::KindKeyDown, 0, 0, 0x25}));
  ASSERT_FALSE(inj.Inject({0, input::KindKeyUp, 0, 0, 0x25}));
  waitFor(5);
  ASSERT_THAT(kinds(), ::testing::ElementsAre(WM_KEYDOWN, WM_CHAR, WM_KEYUP, WM_KEYDOWN, WM_KEYUP));
  EXPECT_EQ(got[0].wp, 0x41u);
  EXPECT_EQ(got[1].wp, static_cast<WPARAM>('a'));
  EXPECT_EQ(got[2].wp, 0x41u);
  EXPECT_EQ(got[3].wp, static_cast<WPARAM>(VK_LEFT));
  // Bit 24 of the key message: the extended-key flag the left arrow travels with.
  EXPECT_TRUE(got[3].lp & (1 << 24));
  EXPECT_FALSE(got[0].lp & (1 << 24));
  // Bits 16..23: the scan code MapVirtualKeyW gave.
  EXPECT_EQ((got[0].lp >> 16) & 0xFF, static_cast<LPARAM>(MapVirtualKeyW(0x41, MAPVK_VK_TO_VSC)));
}

TEST_F(RealInjectTest, TextArrivesAsCharacters) {
  Injector inj(screenW, screenH);
  // A, é, a character outside the basic plane, and the CJK character 中.
  ASSERT_FALSE(inj.InjectText("A\xC3\xA9\xF0\x9F\x98\x80\xE4\xB8\xAD"));
  std::vector<WPARAM> chars;
  const ULONGLONG end = GetTickCount64() + 3000;
  while (chars.size() < 5 && GetTickCount64() < end) {
    waitFor(got.size() + 1, 200);
    chars.clear();
    for (const Msg& m : got) {
      if (m.msg == WM_CHAR) chars.push_back(m.wp);
    }
  }
  EXPECT_THAT(chars, ::testing::ElementsAre(0x41, 0xE9, 0xD83D, 0xDE00, 0x4E2D));
  // Each unit comes as a packet key press.
  for (const Msg& m : got) {
    if (m.msg == WM_KEYDOWN || m.msg == WM_KEYUP) {
      EXPECT_EQ(m.wp, static_cast<WPARAM>(VK_PACKET));
    }
  }
}

// Letters and digits arrive as their characters, punctuation keys at their US
// places, in whatever layout the system has. Wine takes its layout from the X
// server's keymap at start-up (it ignores LoadKeyboardLayoutW); run under an X
// server set to German (setxkbmap de, LANG=C) this shows QWERTZ: Z comes from the
// key at US Y's place, and the US ; place types an umlaut.
TEST_F(RealInjectTest, LettersByCharacterPunctuationByPlace) {
  Injector inj(screenW, screenH);
  const HKL hkl = GetKeyboardLayout(0);
  const int32_t keys[] = {'Z', 'Y', 'A', 'Q', 'M', '5', 0xBA, 0xBD};
  for (int32_t k : keys) {
    ASSERT_FALSE(inj.Inject({0, input::KindKeyDown, 0, 0, k}));
    ASSERT_FALSE(inj.Inject({0, input::KindKeyUp, 0, 0, k}));
  }
  waitFor(3 * std::size(keys));
  ASSERT_EQ(got.size(), 3 * std::size(keys));
  for (size_t i = 0; i < std::size(keys); i++) {
    const Msg& down = got[3 * i];
    const Msg& ch = got[3 * i + 1];
    SCOPED_TRACE(::testing::Message() << "key 0x" << std::hex << keys[i]);
    ASSERT_EQ(down.msg, static_cast<UINT>(WM_KEYDOWN));
    ASSERT_EQ(ch.msg, static_cast<UINT>(WM_CHAR));
    const auto scan = static_cast<UINT>((down.lp >> 16) & 0xFF);
    if (keys[i] == 0xBA || keys[i] == 0xBD) {
      EXPECT_EQ(scan, keys[i] == 0xBA ? 0x27u : 0x0Cu);
      EXPECT_EQ(down.wp, MapVirtualKeyExW(scan, MAPVK_VSC_TO_VK_EX, hkl));
    } else {
      const WPARAM want = keys[i] >= 'A' ? keys[i] - 'A' + 'a' : keys[i];
      EXPECT_EQ(ch.wp, want);
      EXPECT_EQ(scan, MapVirtualKeyExW(VkKeyScanExW(static_cast<WCHAR>(want), hkl) & 0xFF,
                                       MAPVK_VK_TO_VSC, hkl));
    }
  }
}

// Control and Alt held by the injector are let go for a text and pressed again
// after, so the text arrives as characters and not as commands.
TEST_F(RealInjectTest, TextWithControlHeld) {
  Injector inj(screenW, screenH);
  ASSERT_FALSE(inj.Inject({0, input::KindKeyDown, 0, 0, 0xA2}));
  ASSERT_FALSE(inj.InjectText("x"));
  ASSERT_FALSE(inj.Inject({0, input::KindKeyUp, 0, 0, 0xA2}));
  waitFor(5);
  std::vector<WPARAM> chars;
  for (const Msg& m : got) {
    if (m.msg == WM_CHAR) chars.push_back(m.wp);
  }
  EXPECT_THAT(chars, ::testing::ElementsAre('x'));
}

}  // namespace
}  // namespace vl::inject
