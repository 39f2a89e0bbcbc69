// GoogleTest before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "base/scope.h"
#include "base/error.h"
#include "capture/capture.h"
#include "capture/xscreen.h"
#include "testsupport/xwindow.h"

namespace vl::capture {
namespace {

using testsupport::DistinctPixels;
using testsupport::XWindow;

using XScreenTest = testsupport::TwoScreenSuite;

// The window's pixels as the frame should hold them: B, G, R, and the pad byte.
void expectShows(const tile::Frame& f, int x0, int y0, int w, int h, const std::vector<uint32_t>& px) {
  // Both loops stop at five mismatches, so a frame that is wrong everywhere doesn't flood the log.
  int bad = 0;
  for (int y = 0; y < h && bad < 5; y++) {
    for (int x = 0; x < w && bad < 5; x++) {
      // Rows of the frame are f.W pixels of 4 bytes with no padding. In a 640-wide frame, a window
      // at 130,90 starts at byte (90 * 640 + 130) * 4 = 230920.
      const uint8_t* p = f.Pix.data() + (static_cast<size_t>(y0 + y) * f.W + x0 + x) * 4;
      const uint32_t want = px[static_cast<size_t>(y) * w + x];
      // The fourth byte is left out of got, so the values in px must have a zero top byte to
      // compare equal.
      const uint32_t got = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
      if (got != want) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": got " << std::hex << got << " want " << want;
        bad++;
      }
    }
  }
}

TEST_F(XScreenTest, GrabsAWindowByteForByte) {
  const std::vector<uint32_t> px = DistinctPixels(70, 50, 1);
  auto win = XWindow::Open(server->display(), 0, 130, 90, 70, 50, px);
  ASSERT_TRUE(win.ok()) << win.error().message();
  auto s = OpenX("primary");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE((*s)->Shared());
  EXPECT_EQ((*s)->Size(), std::make_pair(640, 480));
  tile::Frame f(640, 480);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the grab
  // succeeded.
  ASSERT_FALSE((*s)->Grab(f));
  expectShows(f, 130, 90, 70, 50, px);
  // A second grab into the same frame sees a window that moved.
  XMoveWindow((*win)->dpy(), (*win)->id(), 0, 0);
  // The window and the screen use separate connections, and the server keeps no order between
  // them. Waiting here makes sure the move is done before the grab asks for pixels.
  XSync((*win)->dpy(), False);
  ASSERT_FALSE((*s)->Grab(f));
  expectShows(f, 0, 0, 70, 50, px);

  // Grab compares the frame's size with the monitor's before it sends any request, so a wrong
  // frame is refused without being written to.
  tile::Frame wrong(320, 240);
  EXPECT_EQ((*s)->Grab(wrong).message(), "capture: frame size mismatch");
}

TEST_F(XScreenTest, DrawsThePointerOnlyWhenAsked) {
  const std::vector<uint32_t> px = DistinctPixels(100, 100, 7);
  auto win = XWindow::Open(server->display(), 0, 200, 200, 100, 100, px);
  ASSERT_TRUE(win.ok()) << win.error().message();
  ::Display* d = (*win)->dpy();
  auto s = OpenX("0");
  ASSERT_TRUE(s.ok()) << s.error().message();
  tile::Frame f(640, 480);

  struct spot {
    int x, y;
  };
  // The middle of the window, and the screen's corners, where the pointer's picture
  // is cut off.
  for (spot at : {spot{250, 250}, spot{0, 0}, spot{639, 479}}) {
    // With the root as destination, the coordinates are absolute on the screen. The sync that
    // follows puts the pointer in place before the other connection grabs.
    XWarpPointer(d, None, RootWindow(d, 0), 0, 0, 0, 0, at.x, at.y);
    XSync(d, False);
    (*s)->SetCursorVisible(false);
    // The background for the expected blend: the same scene with the pointer in the same place but
    // not drawn.
    tile::Frame plain(640, 480);
    ASSERT_FALSE((*s)->Grab(plain));
    (*s)->SetCursorVisible(true);
    ASSERT_FALSE((*s)->Grab(f));

    XFixesCursorImage* ci = XFixesGetCursorImage(d);
    ASSERT_NE(ci, nullptr);
    int changed = 0;
    for (int y = 0; y < ci->height; y++) {
      for (int x = 0; x < ci->width; x++) {
        // The picture's top-left corner is the pointer's position less the hotspot. With the
        // pointer at 0,0 and a hotspot of 8,8, the first eight rows and columns fall off the
        // screen and are skipped below.
        const int sx = at.x - ci->xhot + x, sy = at.y - ci->yhot + y;
        if (sx < 0 || sy < 0 || sx >= 640 || sy >= 480) continue;
        const uint32_t c = static_cast<uint32_t>(ci->pixels[static_cast<size_t>(y) * ci->width + x]);
        const uint32_t a = c >> 24;
        const size_t o = (static_cast<size_t>(sy) * 640 + sx) * 4;
        for (int ch = 0; ch < 3; ch++) {
          // The same rounding as drawPointer, or results could differ by one. With alpha 128, a
          // premultiplied channel of 64 and 200 behind it: 64 + (200 * 127 + 127) / 255 = 64 + 100
          // = 164.
          const uint32_t want = ((c >> (8 * ch)) & 0xFF) + (plain.Pix[o + ch] * (255 - a) + 127) / 255;
          ASSERT_EQ(f.Pix[o + ch], want) << "at " << sx << "," << sy;
        }
        // Looks at the blue byte alone, which is enough to tell that something was drawn.
        if (a != 0 && f.Pix[o] != plain.Pix[o]) changed++;
      }
    }
    XFree(ci);
    // The comparison above would also pass for a wholly transparent picture, so this asks for
    // visible change. Only the middle position counts, since at the corners much of the picture
    // may be cut off.
    if (at.x == 250) {
      EXPECT_GT(changed, 10);
    }
  }
  // Off again: the window's own pixels under the pointer.
  XWarpPointer(d, None, RootWindow(d, 0), 0, 0, 0, 0, 250, 250);
  XSync(d, False);
  (*s)->SetCursorVisible(false);
  ASSERT_FALSE((*s)->Grab(f));
  expectShows(f, 200, 200, 100, 100, px);
}

TEST_F(XScreenTest, ChoosesTheSecondScreensMonitor) {
  auto list = XMonitors();
  ASSERT_TRUE(list.ok()) << list.error().message();
  // listMonitors gives each screen at least one entry, falling back to the whole screen when
  // XRandR lists none.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].Primary);
  EXPECT_EQ((*list)[1].Screen, 1);
  EXPECT_EQ((*list)[1].W, 320);
  EXPECT_EQ((*list)[1].Name, "1:" + (*list)[0].Name);
  EXPECT_EQ((*list)[0].DPI, 96) << (*list)[0].String();

  const std::vector<uint32_t> px = DistinctPixels(40, 30, 3);
  // 280 + 40 = 320 and 210 + 30 = 240, so the window ends exactly in the second screen's
  // bottom-right corner and an error in the bounds would show.
  auto win = XWindow::Open(server->display(), 1, 280, 210, 40, 30, px);
  ASSERT_TRUE(win.ok()) << win.error().message();
  // The same monitor chosen by position and by name. The name starts with "1:", so it doesn't
  // parse as a number and reaches the name comparison.
  for (const std::string& spec : {std::string("1"), (*list)[1].Name}) {
    auto s = OpenX(spec);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The defaulted comparison covers every field, so Index, Screen and DPI must agree as well as
    // the geometry.
    EXPECT_EQ((*s)->Monitor(), (*list)[1]);
    tile::Frame f(320, 240);
    ASSERT_FALSE((*s)->Grab(f));
    expectShows(f, 280, 210, 40, 30, px);
  }
}

TEST_F(XScreenTest, RefreshAndClose) {
  auto s = OpenX("");
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto r = (*s)->Refresh();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);
  (*s)->Close();
  tile::Frame f(640, 480);
  // The null connection is checked before anything else, so both calls give ErrClosed without
  // touching the display.
  EXPECT_TRUE(Is((*s)->Grab(f), ErrClosed));
  EXPECT_TRUE(Is((*s)->Refresh().error(), ErrClosed));
}

// Pointer-shape events come whether or not the pointer is drawn; with it off they
// must still be taken, or a desktop whose pointer keeps changing grows the host
// without end.
TEST_F(XScreenTest, PointerShapeEventsDoNotPileUpWhenThePointerIsNotDrawn) {
  auto s = OpenX("0");
  ASSERT_TRUE(s.ok()) << s.error().message();
  (*s)->SetCursorVisible(false);
  ::Display* d = XOpenDisplay(server->display().c_str());
  ASSERT_NE(d, nullptr);
  AtExit closeD{[&] { XCloseDisplay(d); }};
  const ::Window root = RootWindow(d, 0);
  // Over the bare root, the pointer takes the root's cursor, so each XDefineCursor below changes
  // the shape on show.
  XWarpPointer(d, None, root, 0, 0, 0, 0, 320, 240);
  // Two shapes in turn, because defining the same one again would not be a change.
  const Cursor shapes[2] = {XCreateFontCursor(d, XC_hand2), XCreateFontCursor(d, XC_watch)};
  tile::Frame f(640, 480);
  constexpr int changes = 3000;
  for (int i = 0; i < changes; i++) {
    XDefineCursor(d, root, shapes[i % 2]);
    // True at 499, 999 and so on up to 2999: six grabs among 3000 changes, leaving many events to
    // arrive between them.
    if (i % 500 == 499) {
      XSync(d, False);
      ASSERT_FALSE((*s)->Grab(f));
    }
  }
  XSync(d, False);
  ASSERT_FALSE((*s)->Grab(f));
  // queuedEvents also reads what waits on the socket, so events that arrived but were not yet read
  // count too.
  EXPECT_LT((*s)->queuedEvents(), 100) << "after " << changes << " pointer changes";
  XUndefineCursor(d, root);
  XSync(d, False);
}

// Closing cuts the connection first, so neither a grab that hangs on a frozen
// server nor the clean-up of the screen's image waits for it.
TEST_F(XScreenTest, CloseDoesNotWaitForAFrozenServer) {
  auto s = OpenX("0");
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::shared_ptr<XScreen> screen = std::move(*s);
  std::atomic<int> grabs{0};
  // Written only by the grabbing thread and read after the join, so it needs no lock.
  Error last;
  std::thread grabber([&] {
    tile::Frame f(640, 480);
    for (;;) {
      grabs.fetch_add(1);
      if ((last = screen->Grab(f))) return;
    }
  });
  // A stopped server keeps its socket open but answers nothing, so a request in flight would
  // otherwise wait until the server resumes.
  server->Signal(SIGSTOP);
  // Declared after screen, so the server runs again before the screen is destroyed.
  AtExit thaw{[&] { server->Signal(SIGCONT); }};
  // Whether or not a request is in flight at this moment, nothing may wait for
  // an answer now.
  screen->Close();
  grabber.join();
  // ErrDisplayLost when the cut connection fails a grab, ErrClosed when Close has already released
  // the connection before the next grab starts.
  EXPECT_TRUE(Is(last, ErrDisplayLost) || Is(last, ErrClosed)) << last.message();
}

// The host grabs on its picture pump's thread while the session refreshes and turns
// the pointer on and off on another.
TEST_F(XScreenTest, GrabsWhileAnotherThreadRefreshes) {
  auto s = OpenX("primary");
  ASSERT_TRUE(s.ok()) << s.error().message();
  XScreen& screen = **s;
  std::thread other([&] {
    for (int i = 0; i < 20; i++) {
      auto r = screen.Refresh();
      // The monitor never changes here, so each Refresh must succeed and report false while grabs
      // compete for the same lock.
      EXPECT_TRUE(r.ok() && !*r);
      screen.SetCursorVisible(i % 2 == 0);
      EXPECT_EQ(screen.Monitor().W, 640);
    }
  });
  tile::Frame f(640, 480);
  for (int i = 0; i < 20; i++) EXPECT_FALSE(screen.Grab(f));
  other.join();
}

TEST_F(XScreenTest, NamesTheDisplayItCannotOpen) {
  const std::string saved = server->display();
  unsetenv("DISPLAY");
  auto none = OpenX("primary");
  setenv("DISPLAY", ":99999", 1);
  auto bad = OpenX("primary");
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // later tests with the bad display.
  setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("DISPLAY is not set"), std::string::npos) << none.error().message();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "capture: cannot open the X display \":99999\" that DISPLAY names");
  auto missing = OpenX("HDMI-9");
  ASSERT_FALSE(missing.ok());
  // "screen" is the name listMonitors gives a screen without a monitor list, and the second
  // screen's carries its number in front.
  EXPECT_EQ(missing.error().message(), "capture: display \"HDMI-9\" not found (have screen, 1:screen)");
}

TEST(SelectXMonitor, Table) {
  std::vector<XMonitor> list(3);
  list[0].Name = "DP-1";
  list[1].Name = "HDMI-1";
  // The primary is not the first, so choosing it can be told apart from falling back to the front
  // of the list.
  list[1].Primary = true;
  list[2].Name = "1:eDP-1";
  // SelectXMonitor goes by place in the list and doesn't read Index, which is set here only to
  // identify the result.
  for (int i = 0; i < 3; i++) list[static_cast<size_t>(i)].Index = i;
  const struct {
    std::string spec;
    int want;  // -1: an error
    std::string err;
  } cases[] = {
      {"", 1, ""},
      {" Primary ", 1, ""},
      {"0", 0, ""},
      {"2", 2, ""},
      {"hdmi-1", 1, ""},
      {"1:EDP-1", 2, ""},
      {"3", -1, "capture: display index 3 out of range (found 3)"},
      {"-1", -1, "capture: display index -1 out of range (found 3)"},
      {"VGA-1", -1, "capture: display \"VGA-1\" not found (have DP-1, HDMI-1, 1:eDP-1)"},
  };
  for (const auto& c : cases) {
    auto m = SelectXMonitor(list, c.spec);
    if (c.want >= 0) {
      ASSERT_TRUE(m.ok()) << c.spec << ": " << m.error().message();
      EXPECT_EQ(m->Index, c.want) << c.spec;
    } else {
      ASSERT_FALSE(m.ok()) << c.spec;
      EXPECT_EQ(m.error().message(), c.err);
    }
  }
  // With no primary left, the word falls back to the first entry.
  list[1].Primary = false;
  EXPECT_EQ(SelectXMonitor(list, "primary")->Index, 0);
  EXPECT_FALSE(SelectXMonitor({}, "primary").ok());
}

}  // namespace
}  // namespace vl::capture
