// Capture on the simulated desktop: the same tests run on every system.
#include "capture/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "win32/sim.h"

namespace vl::capture {
namespace {

using win32::sim::Cursor;
using win32::sim::Desktop;
using win32::sim::Monitor;
using win32::RECT;

const char* const d1 = "\\\\.\\DISPLAY1";
const char* const d2 = "\\\\.\\DISPLAY2";
const char* const d3 = "\\\\.\\DISPLAY3";

// The colour of every virtual-screen pixel tells where it is.
uint32_t paint(int x, int y) {
  return 0xFF000000u | static_cast<uint32_t>((x + 4096) & 0xFFF) << 12 |
         static_cast<uint32_t>((y + 4096) & 0xFFF);
}

uint32_t pixelAt(const tile::Frame& f, int x, int y) {
  const uint8_t* p = f.Pix.data() + (static_cast<size_t>(y) * f.W + x) * 4;
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Desktop: a 1920x1080 primary monitor at 0,0 and a 1280x1024 one up and to its
// left at -1280,-200 with 144 DPI.
class CaptureTest : public ::testing::Test {
 protected:
  Desktop& desk = Desktop::Get();
  void SetUp() override {
    desk.Reset();
    win32::Use(&desk.procs());
    desk.SetMonitors(standard());
    desk.SetPicture(paint);
  }
  void TearDown() override { win32::Use(nullptr); }

  static std::vector<Monitor> standard() {
    return {{d1, {0, 0, 1920, 1080}, true, 96}, {d2, {-1280, -200, 0, 824}, false, 144}};
  }

  std::unique_ptr<Screen> open(std::string_view spec) {
    auto s = Open(spec);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
};

TEST_F(CaptureTest, DisplaysAsTheSystemListsThem) {
  auto list = Displays();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (Display{0, d1, 0, 0, 1920, 1080, true, 96}));
  EXPECT_EQ((*list)[1], (Display{1, d2, -1280, -200, 1280, 1024, false, 144}));
  EXPECT_EQ((*list)[1].String(), "\\\\.\\DISPLAY2 1280x1024 at -1280,-200 dpi=144");
  EXPECT_EQ(VirtualScreen(), (VirtualRect{-1280, -200, 3200, 1280}));
}

TEST_F(CaptureTest, DisplaysFailures) {
  desk.Fail("EnumDisplayMonitors");
  EXPECT_EQ(Displays().error().message(),
            "capture: EnumDisplayMonitors failed: simulated failure of EnumDisplayMonitors");
  desk.SetMonitors({});
  EXPECT_EQ(Displays().error().message(), "capture: no monitors reported");
  // A monitor the system cannot describe is left out; the indices stay contiguous.
  desk.SetMonitors(standard());
  desk.Fail("GetMonitorInfoW");
  auto list = Displays();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Device, d2);
  EXPECT_EQ((*list)[0].Index, 0);
}

TEST_F(CaptureTest, DPIWithAndWithoutTheOptionalProcedures) {
  auto ms = standard();
  ms[0].DPI = 0;  // the system has no figure for this one
  desk.SetMonitors(ms);
  auto list = Displays();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].DPI, 96);
  EXPECT_EQ((*list)[1].DPI, 144);

  desk.SetOptional(false);
  list = Displays();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[1].DPI, 96);

  // Awareness: per-monitor v2 when it can be had, the plain call otherwise.
  struct Case {
    const char* name;
    bool optional;
    win32::BOOL result;
    std::vector<intptr_t> contexts;
    int plain;
  } cases[] = {
      {"per-monitor v2", true, 1, {-4}, 0},
      {"already set", true, 0, {-4}, 1},
      {"older system", false, 1, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk.Reset();
    desk.SetOptional(c.optional);
    desk.SetAwarenessResult(c.result);
    enableDPIAwareness(desk.procs());
    EXPECT_EQ(desk.AwarenessCalls(), c.contexts);
    EXPECT_EQ(desk.DPIAwareCalls(), c.plain);
  }
}

TEST(SelectDisplay, Choices) {
  const std::vector<Display> three = {
      {0, d1, 0, 0, 1920, 1080, false, 96},
      {1, d2, 1920, 0, 1280, 1024, true, 96},
      {2, d3, -800, 0, 800, 600, false, 96},
  };
  const std::vector<Display> nonePrimary = {three[0], three[2]};
  struct Case {
    std::string spec;
    const std::vector<Display>* list;
    const char* want;  // device, or the error
  } cases[] = {
      {"", &three, d2},
      {"primary", &three, d2},
      {"  PriMary\t", &three, d2},
      {"", &nonePrimary, d1},
      {"0", &three, d1},
      {"1", &three, d2},
      {" 2 ", &three, d3},
      {"+1", &three, d2},
      {"-1", &three, "capture: display index -1 out of range (found 3)"},
      {"3", &three, "capture: display index 3 out of range (found 3)"},
      {"display2", &three, d2},
      {"DISPLAY2", &three, d2},
      {"\\\\.\\display2", &three, d2},
      {"DISPLAY9", &three,
       "capture: display \"DISPLAY9\" not found (have \\\\.\\DISPLAY1, \\\\.\\DISPLAY2, "
       "\\\\.\\DISPLAY3)"},
      {" 1x", &three, "capture: display \" 1x\" not found (have \\\\.\\DISPLAY1, "
                      "\\\\.\\DISPLAY2, \\\\.\\DISPLAY3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("spec \"" + c.spec + "\"");
    auto got = SelectDisplay(*c.list, c.spec);
    EXPECT_EQ(got.ok() ? got->Device : got.error().message(), c.want);
  }
  EXPECT_EQ(SelectDisplay({}, "").error().message(), "capture: no monitors");
}

TEST_F(CaptureTest, GrabsANegativeSecondaryMonitorByteForByte) {
  auto s = open("DISPLAY2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Size(), (std::pair<int, int>{1280, 1024}));
  const win32::BITMAPINFOHEADER h = desk.LastHeader();
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 1280);
  EXPECT_EQ(h.biHeight, -1024);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, 32);
  EXPECT_EQ(h.biCompression, 0u);
  tile::Frame f(1280, 1024);
  ASSERT_FALSE(s->Grab(f));
  for (int y = 0; y < 1024; y++) {
    for (int x = 0; x < 1280; x++) {
      ASSERT_EQ(pixelAt(f, x, y), paint(x - 1280, y - 200)) << x << "," << y;
    }
  }
  // Layered windows are in the copy unless asked otherwise.
  EXPECT_EQ(desk.LastRop(), 0x40CC0020u);
  s->SetLayered(false);
  ASSERT_FALSE(s->Grab(f));
  EXPECT_EQ(desk.LastRop(), 0x00CC0020u);
}

TEST_F(CaptureTest, FrameOfAnotherSizeIsRefusedAndLeftAlone) {
  auto s = open("");
  ASSERT_TRUE(s);
  for (tile::Frame f : {tile::Frame(1919, 1080), tile::Frame(1920, 1081)}) {
    std::fill(f.Pix.begin(), f.Pix.end(), 7);
    const tile::Frame before = f;
    EXPECT_EQ(s->Grab(f).message(), "capture: frame size mismatch");
    EXPECT_EQ(f.Pix, before.Pix);
  }
  tile::Frame short_(1920, 1080);
  short_.Pix.pop_back();
  EXPECT_EQ(s->Grab(short_).message(), "capture: frame size mismatch");
}

// A 4 by 3 pointer with its hot spot at 1,2, the pixel in its top-left corner
// transparent.
Cursor arrow(int x, int y) {
  Cursor c;
  c.Showing = true;
  c.X = x;
  c.Y = y;
  c.HotX = 1;
  c.HotY = 2;
  c.W = 4;
  c.H = 3;
  for (int i = 0; i < 12; i++) c.Pixels.push_back(i == 0 ? 0 : 0xFF00AA00u + i);
  return c;
}

TEST_F(CaptureTest, PointerDrawnAtItsHotSpotAndClipped) {
  auto s = open("DISPLAY2");
  ASSERT_TRUE(s);
  s->SetCursorVisible(true);
  struct Case {
    const char* name;
    int px, py;  // the pointer on the virtual screen
    int left, top;  // where the pointer's top-left pixel lands in the picture
    const char* note;
  } cases[] = {
      {"inside", -1000, 0, 279, 198, "drew the pointer at 279,198 (hotspot 1,2, pointer at -1000,0)"},
      {"over the top-left corner", -1280, -200, -1, -2,
       "drew the pointer at -1,-2 (hotspot 1,2, pointer at -1280,-200)"},
      {"over the bottom-right corner", -1, 823, 1278, 1021,
       "drew the pointer at 1278,1021 (hotspot 1,2, pointer at -1,823)"},
  };
  const int live = desk.LiveObjects();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk.SetCursor(arrow(c.px, c.py));
    tile::Frame f(1280, 1024);
    ASSERT_FALSE(s->Grab(f));
    EXPECT_EQ(s->PointerNote(), c.note);
    for (int y = 0; y < 1024; y++) {
      for (int x = 0; x < 1280; x++) {
        const int i = x - c.left, j = y - c.top;
        const bool onPointer = i >= 0 && i < 4 && j >= 0 && j < 3 && (i != 0 || j != 0);
        const uint32_t want = onPointer ? 0xFF00AA00u + j * 4 + i : paint(x - 1280, y - 200);
        ASSERT_EQ(pixelAt(f, x, y), want) << x << "," << y;
      }
    }
    // The bitmaps the icon query made are gone again.
    EXPECT_EQ(desk.LiveObjects(), live);
  }
}

TEST_F(CaptureTest, PointerNotes) {
  auto s = open("");
  ASSERT_TRUE(s);
  tile::Frame f(1920, 1080);
  // Not asked for: the picture alone, no note.
  desk.SetCursor(arrow(10, 10));
  ASSERT_FALSE(s->Grab(f));
  EXPECT_EQ(pixelAt(f, 10, 9), paint(10, 9));
  EXPECT_EQ(s->PointerNote(), "");

  s->SetCursorVisible(true);
  Cursor hidden = arrow(10, 10);
  hidden.Showing = false;
  desk.SetCursor(hidden);
  ASSERT_FALSE(s->Grab(f));
  EXPECT_EQ(s->PointerNote(), "the pointer is hidden");
  EXPECT_EQ(pixelAt(f, 10, 9), paint(10, 9));

  desk.SetCursor(arrow(10, 10));
  desk.Fail("GetIconInfo");
  ASSERT_FALSE(s->Grab(f));
  EXPECT_EQ(s->PointerNote(), "drew the pointer at 10,10 (hotspot 0,0, pointer at 10,10)");

  desk.Fail("DrawIconEx");
  ASSERT_FALSE(s->Grab(f));
  EXPECT_EQ(s->PointerNote(), "DrawIconEx failed at 9,8: simulated failure of DrawIconEx");

  // Another pointer source takes the system's place.
  s->SetPointerSource([] { return Pointer{}; });
  ASSERT_FALSE(s->Grab(f));
  EXPECT_EQ(s->PointerNote(), "the pointer is hidden");
}

TEST_F(CaptureTest, OpenFailuresLeaveNothingOpen) {
  struct Case {
    const char* fail;
    const char* want;
  } cases[] = {
      {"GetDC", "capture: GetDC failed"},
      {"CreateCompatibleDC", "capture: CreateCompatibleDC failed"},
      {"CreateDIBSection", "capture: CreateDIBSection failed"},
      {"SelectObject", "capture: SelectObject failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    desk.Fail(c.fail);
    auto s = Open("");
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.want);
    EXPECT_EQ(desk.LiveObjects(), 0);
  }
  auto ms = standard();
  ms[1].Rect.bottom = ms[1].Rect.top;
  desk.SetMonitors(ms);
  EXPECT_EQ(Open("1").error().message(), "capture: monitor \\\\.\\DISPLAY2 reports a 1280x0 size");
  EXPECT_EQ(Open("4").error().message(), "capture: display index 4 out of range (found 2)");
}

TEST_F(CaptureTest, RefreshFollowsTheMonitor) {
  auto s = open("DISPLAY2");
  ASSERT_TRUE(s);
  tile::Frame f(1280, 1024);
  auto refresh = [&] {
    auto r = s->Refresh();
    return r.ok() ? (*r ? std::string("changed") : std::string("same")) : r.error().message();
  };
  EXPECT_EQ(refresh(), "same");

  // A new DPI scale alone is no change, but the record follows.
  auto ms = standard();
  ms[1].DPI = 120;
  desk.SetMonitors(ms);
  EXPECT_EQ(refresh(), "same");
  EXPECT_EQ(s->Display().DPI, 120);

  // Moved: later grabs copy from the new place.
  ms[1].Rect = {-1280, 0, 0, 1024};
  desk.SetMonitors(ms);
  EXPECT_EQ(refresh(), "changed");
  ASSERT_FALSE(s->Grab(f));
  EXPECT_EQ(pixelAt(f, 5, 5), paint(-1275, 5));
  EXPECT_EQ(refresh(), "same");

  // Resized: a new size, and frames of the old one are refused.
  ms[1].Rect = {-1024, 0, 0, 768};
  desk.SetMonitors(ms);
  EXPECT_EQ(refresh(), "changed");
  EXPECT_EQ(s->Size(), (std::pair<int, int>{1024, 768}));
  EXPECT_EQ(s->Grab(f).message(), "capture: frame size mismatch");
  tile::Frame g(1024, 768);
  ASSERT_FALSE(s->Grab(g));
  EXPECT_EQ(pixelAt(g, 0, 0), paint(-1024, 0));

  // Gone: reported on every refresh while grabs go on from the old surfaces.
  desk.SetMonitors({ms[0]});
  EXPECT_EQ(refresh(), "capture: monitor \\\\.\\DISPLAY2 is gone");
  EXPECT_FALSE(s->Grab(g));
  EXPECT_EQ(refresh(), "capture: monitor \\\\.\\DISPLAY2 is gone");
  desk.SetMonitors(ms);
  EXPECT_EQ(refresh(), "same");
}

// The injector maps a monitor other than the primary one through the virtual
// screen, so a change of the virtual screen alone has to be reported for it.
TEST_F(CaptureTest, RefreshReportsANewVirtualScreenForASecondaryMonitor) {
  auto secondary = open("DISPLAY2");
  auto primary = open("DISPLAY1");
  ASSERT_TRUE(secondary && primary);
  auto ms = standard();
  ms.push_back({d3, {1920, 0, 3200, 1024}, false, 96});
  desk.SetMonitors(ms);
  auto r = secondary->Refresh();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  r = primary->Refresh();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  r = secondary->Refresh();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(CaptureTest, AChangeWhoseRebuildFailedIsStillReported) {
  // The primary monitor, whose change shows in its own rectangle alone.
  auto s = open("");
  ASSERT_TRUE(s);
  auto ms = standard();
  ms[0].Rect = {0, 0, 1600, 900};
  desk.SetMonitors(ms);
  desk.Fail("CreateDIBSection");
  auto r = s->Refresh();
  EXPECT_EQ(r.ok() ? "" : r.error().message(), "capture: CreateDIBSection failed");
  EXPECT_EQ(desk.LiveObjects(), 0);
  tile::Frame f(1600, 900);
  EXPECT_EQ(s->Grab(f).message(), "capture: no capture surface");
  r = s->Refresh();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(s->Size(), (std::pair<int, int>{1600, 900}));
  ASSERT_FALSE(s->Grab(f));
  EXPECT_EQ(pixelAt(f, 1599, 899), paint(1599, 899));
}

TEST_F(CaptureTest, LostScreenContextIsRebuiltWithoutAChange) {
  auto s = open("");
  ASSERT_TRUE(s);
  desk.Fail("GetDC");
  auto r = s->Refresh();
  EXPECT_EQ(r.ok() ? "" : r.error().message(), "capture: GetDC failed");
  tile::Frame f(1920, 1080);
  EXPECT_EQ(s->Grab(f).message(), "capture: no capture surface");
  r = s->Refresh();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(s->Grab(f));
}

TEST_F(CaptureTest, ClosedScreenReleasesEverythingAndStaysClosed) {
  auto s = open("");
  ASSERT_TRUE(s);
  EXPECT_GT(desk.LiveObjects(), 0);
  s->Close();
  EXPECT_EQ(desk.LiveObjects(), 0);
  tile::Frame f(1920, 1080);
  EXPECT_TRUE(Is(s->Grab(f), ErrClosed));
  auto r = s->Refresh();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_EQ(r.error().message(), "capture: screen closed");
  EXPECT_EQ(desk.LiveObjects(), 0);
  s->Close();
}

TEST_F(CaptureTest, DestroyedScreenReleasesEverything) {
  { auto s = open("DISPLAY2"); }
  EXPECT_EQ(desk.LiveObjects(), 0);
}

// Rebuilds between grabs, never during one: a grab from another task while the
// monitor moves back and forth copies from one place or the other, whole.
TEST_F(CaptureTest, RefreshWhileGrabbing) {
  // A small monitor, so that the copies are quick, moving between two places.
  const RECT places[2] = {{-128, 0, 0, 96}, {-128, -20, 0, 76}};
  auto ms = standard();
  ms[1].Rect = places[1];
  desk.SetMonitors(ms);
  auto s = open("DISPLAY2");
  ASSERT_TRUE(s);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    auto moved = ms;
    for (int i = 0; !done.load(); i++) {
      moved[1].Rect = places[i % 2];
      desk.SetMonitors(moved);
      EXPECT_TRUE(s->Refresh().ok());
    }
  });
  tile::Frame f(128, 96);
  // Two pixels inside the monitor in both of its places.
  int bad = 0;
  for (int i = 0; i < 300; i++) {
    if (s->Grab(f)) {
      bad++;
      continue;
    }
    const bool lower = pixelAt(f, 0, 20) == paint(-128, 20) && pixelAt(f, 127, 60) == paint(-1, 60);
    const bool upper = pixelAt(f, 0, 20) == paint(-128, 0) && pixelAt(f, 127, 60) == paint(-1, 40);
    if (!lower && !upper) bad++;
  }
  EXPECT_EQ(bad, 0);
  done = true;
  mover.join();
}

}  // namespace
}  // namespace vl::capture
