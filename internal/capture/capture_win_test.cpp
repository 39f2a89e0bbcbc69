// Capture through the system's own procedures (run under Wine in the test suite):
// a window of known colours at a known place comes back from Grab byte for byte.
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <cstring>

#include <windows.h>

namespace vl::capture {
namespace {

// The window: 96 by 64 pixels at 120,90, four bands of known colours (COLORREF is
// 0x00BBGGRR).
constexpr int winX = 120, winY = 90, winW = 96, winH = 64;
constexpr COLORREF bands[4] = {RGB(0x12, 0x34, 0x56), RGB(0xFE, 0x01, 0x80), RGB(0, 0, 0),
                               RGB(0xFF, 0xFF, 0xFF)};

// Each band is 24 pixels wide: x = 23 gives 92 / 96 = 0, x = 24 gives 1 and x = 95 gives 3. x
// counts from the window's left edge and must stay within 0 to 95, or the index leaves the array.
COLORREF bandAt(int x) { return bands[x * 4 / winW]; }

LRESULT CALLBACK paintProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(wnd, &ps);
    for (int i = 0; i < 4; i++) {
      // FillRect leaves out the right and bottom edges, so the bands 0-24, 24-48, 48-72 and 72-96
      // meet without overlap, on the same boundaries as bandAt.
      RECT r{i * winW / 4, 0, (i + 1) * winW / 4, winH};
      HBRUSH b = CreateSolidBrush(bands[i]);
      FillRect(dc, &r, b);
      DeleteObject(b);
    }
    // The BeginPaint and EndPaint pair marks the window as painted. Without it WM_PAINT would keep
    // coming back and the loop in pump would not end.
    EndPaint(wnd, &ps);
    return 0;
  }
  // The window class is registered without a cursor, so the arrow is set here. Returning TRUE ends
  // the handling of the message.
  if (msg == WM_SETCURSOR) {
    SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)));
    return TRUE;
  }
  return DefWindowProcW(wnd, msg, wp, lp);
}

// Handles what is waiting and returns once the queue is empty. It has to run on the thread that
// made the window, since messages are queued per thread.
void pump() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// One window for all the tests: making and destroying a window costs a round trip
// to the X server each time.
class RealCaptureTest : public ::testing::Test {
 protected:
  static inline HWND wnd = nullptr;
  static void SetUpTestSuite() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = paintProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"vl-capture-test";
    RegisterClassW(&wc);
    // A plain popup has no border or caption, so its client area fills the whole 96 by 64
    // rectangle and band x lies at screen x 120 + x. Topmost keeps ordinary windows from covering
    // it.
    wnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"capture", WS_POPUP | WS_VISIBLE, winX,
                          winY, winW, winH, nullptr, nullptr, wc.hInstance, nullptr);
    UpdateWindow(wnd);
    pump();
  }
  static void TearDownTestSuite() {
    if (wnd) DestroyWindow(wnd);
    pump();
  }
  void SetUp() override { ASSERT_NE(wnd, nullptr); }

  // Grabs until the window shows (the X server may take a moment to map it).
  tile::Frame grabShowing(Screen& s) {
    auto [w, h] = s.Size();
    tile::Frame f(w, h);
    // At most 200 rounds with waits of up to 10 ms, about two seconds of waiting. If the window
    // never shows, the last frame is returned and the caller's own pixel checks fail.
    for (int i = 0; i < 200; i++) {
      EXPECT_FALSE(s.Grab(f));
      // Opposite corners of the window, 215,153 and 120,90, must both match, so a half-painted
      // window is not accepted.
      if (bgr(f, winX + winW - 1, winY + winH - 1) == bandAt(winW - 1) &&
          bgr(f, winX, winY) == bandAt(0)) {
        break;
      }
      pump();
      // With no handles to wait for, this returns on new input or after 10 ms, so the window can
      // still paint between grabs.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return f;
  }

  // The pixel's B, G, R as a COLORREF.
  static COLORREF bgr(const tile::Frame& f, int x, int y) {
    const uint8_t* p = f.Pix.data() + (static_cast<size_t>(y) * f.W + x) * 4;
    return RGB(p[2], p[1], p[0]);
  }
};

TEST_F(RealCaptureTest, OneMonitorAtTheOrigin) {
  auto list = Displays();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_GE(list->size(), 1u);
  const Display& d = (*list)[0];
  EXPECT_TRUE(d.Primary);
  EXPECT_EQ(d.X, 0);
  EXPECT_EQ(d.Y, 0);
  EXPECT_EQ(d.W, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(d.H, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_TRUE(d.Device.starts_with("\\\\.\\DISPLAY")) << d.Device;
  EXPECT_GT(d.DPI, 0);
  const VirtualRect vs = VirtualScreen();
  EXPECT_EQ(vs, (VirtualRect{0, 0, d.W, d.H}));
  auto s = Open("primary");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->Display(), d);
  auto r = (*s)->Refresh();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);
  auto missing = Open("DISPLAY9");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("capture: display \"DISPLAY9\" not found (have \\\\.\\DISPLAY"))
      << missing.error().message();
}

TEST_F(RealCaptureTest, WindowComesBackByteForByte) {
  auto s = Open("");
  ASSERT_TRUE(s.ok()) << s.error().message();
  for (bool layered : {true, false}) {
    SCOPED_TRACE(layered ? "layered" : "plain");
    (*s)->SetLayered(layered);
    tile::Frame f = grabShowing(**s);
    for (int y = 0; y < winH; y++) {
      for (int x = 0; x < winW; x++) {
        const COLORREF c = bandAt(x);
        // The fourth byte must be zero too, which a comparison through bgr would not notice.
        const uint8_t want[4] = {GetBValue(c), GetGValue(c), GetRValue(c), 0};
        const uint8_t* p = f.Pix.data() + (static_cast<size_t>(winY + y) * f.W + winX + x) * 4;
        ASSERT_EQ(std::memcmp(p, want, 4), 0)
            << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]) << " "
            << int(p[3]);
      }
    }
  }
  (*s)->Close();
  // This frame does not fit the monitor either, so the closed state has to be reported ahead of
  // the size mismatch.
  tile::Frame f(1, 1);
  EXPECT_TRUE(Is((*s)->Grab(f), ErrClosed));
}

TEST_F(RealCaptureTest, PointerDrawnOnlyWhenAsked) {
  auto s = Open("");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The point 160,110 lies inside the second band, since 40 * 4 / 96 = 1.
  const int px = winX + 40, py = winY + 20;
  ASSERT_TRUE(SetCursorPos(px, py));
  pump();
  const tile::Frame plain = grabShowing(**s);
  // This row runs through the pointer's position, so a pointer drawn without being asked for would
  // break the bands.
  for (int x = 0; x < winW; x++) ASSERT_EQ(bgr(plain, winX + x, py), bandAt(x)) << x;

  (*s)->SetCursorVisible(true);
  tile::Frame with = grabShowing(**s);
  const std::string note = (*s)->PointerNote();
  int dx = 0, dy = 0, hx = 0, hy = 0, ppx = 0, ppy = 0;
  // All six numbers must be read; any other note, such as the one for a hidden pointer, stops the
  // test here.
  ASSERT_EQ(std::sscanf(note.c_str(), "drew the pointer at %d,%d (hotspot %d,%d, pointer at %d,%d)",
                        &dx, &dy, &hx, &hy, &ppx, &ppy),
            6)
      << note;
  EXPECT_EQ(ppx, px);
  EXPECT_EQ(ppy, py);
  // The monitor starts at 0,0, so the image's corner is the pointer position less the hot spot: a
  // hot spot of 3,2 would give 157,108.
  EXPECT_EQ(dx, px - hx);
  EXPECT_EQ(dy, py - hy);
  // The picture changed, and only where the pointer's image lies.
  int changed = 0;
  for (int y = 0; y < with.H; y++) {
    for (int x = 0; x < with.W; x++) {
      if (bgr(with, x, y) == bgr(plain, x, y)) continue;
      changed++;
      ASSERT_TRUE(x >= dx && x < dx + 64 && y >= dy && y < dy + 64) << x << "," << y;
    }
  }
  // Without this, a grab that drew nothing would pass the loop above.
  EXPECT_GT(changed, 0);

  (*s)->SetCursorVisible(false);
  tile::Frame again = grabShowing(**s);
  EXPECT_EQ(again.Pix.size(), plain.Pix.size());
  for (int x = 0; x < winW; x++) ASSERT_EQ(bgr(again, winX + x, py), bandAt(x)) << x;
}

}  // namespace
}  // namespace vl::capture
