// The real desktop's backend over the simulated desktop.
#include "realdesktop.h"
#include "realbackend.h"

#include <gtest/gtest.h>

#include "win32/sim.h"

namespace vl::hostcli {
namespace {

using win32::sim::Desktop;
using win32::sim::Monitor;

// SetUp resets the simulated desktop and routes the win32 calls to it, then installs two monitors.
// The second lies left of and above the primary, at negative coordinates; its edges give 1280 (0 +
// 1280) by 1024 (824 + 200).
class RealDesktopTest : public ::testing::Test {
 protected:
  Desktop& desk = Desktop::Get();
  std::vector<Monitor> monitors = {
      {"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true, 96},
      {"\\\\.\\DISPLAY2", {-1280, -200, 0, 824}, false, 144},
  };
  void SetUp() override {
    desk.Reset();
    win32::Use(&desk.procs());
    desk.SetMonitors(monitors);
  }
  void TearDown() override { win32::Use(nullptr); }

  static inject::mapping aim(const RealDesktop& r) { return *r.Injector->current(); }
};

TEST_F(RealDesktopTest, PrimaryMonitor) {
  auto r = openRealDesktop("", true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(r->W, 1920);
  EXPECT_EQ(r->H, 1080);
  EXPECT_EQ(r->DPI, 96);
  EXPECT_EQ(r->SourceKind, "gdi");
  EXPECT_EQ(r->InputKind, "sendinput");
  const inject::mapping m = aim(*r);
  EXPECT_FALSE(m.isVirtual);
  EXPECT_EQ(m.w, 1920);
  EXPECT_EQ(m.h, 1080);
  tile::Frame f(1920, 1080);
  ASSERT_FALSE(r->Source->Grab(f));
  // Opening with layered on adds the bit 0x40000000 to the raster operation; the next test opens
  // with it off and sees plain 0x00CC0020.
  EXPECT_EQ(desk.LastRop(), 0x40CC0020u);
  r->Close();
  EXPECT_EQ(desk.LiveObjects(), 0);
}

TEST_F(RealDesktopTest, SecondaryMonitorToTheLeft) {
  // A display index counts from zero, so "1" picks DISPLAY2.
  auto r = openRealDesktop("1", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Name, "\\\\.\\DISPLAY2");
  EXPECT_EQ(r->DPI, 144);
  const inject::mapping m = aim(*r);
  EXPECT_TRUE(m.isVirtual);
  // The last four values are the rectangle around both monitors: from -1280 to 1920 is 3200 wide,
  // and from -200 to 1080 is 1280 high.
  EXPECT_EQ((std::vector<int32_t>{m.w, m.h, m.originX, m.originY, m.vx, m.vy, m.vw, m.vh}),
            (std::vector<int32_t>{1280, 1024, -1280, -200, -1280, -200, 3200, 1280}));
  tile::Frame f(1280, 1024);
  ASSERT_FALSE(r->Source->Grab(f));
  EXPECT_EQ(desk.LastRop(), 0x00CC0020u);
  // A click at the monitor's top-left pixel goes to the virtual screen's corner.
  ASSERT_FALSE(r->Injector->Inject({0, input::KindButtonDown, 0, 0, 0}));
  auto sent = desk.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The click goes out as one batch of two records, the first of which carries the position.
  ASSERT_EQ(sent[0].size(), 2u);
  EXPECT_EQ(sent[0][0].mi.dx, 0);
  EXPECT_EQ(sent[0][0].mi.dy, 0);
  EXPECT_EQ(sent[0][0].mi.dwFlags, 0xC001u);
  r->Close();
}

TEST_F(RealDesktopTest, RetargetFollowsTheMonitor) {
  auto r = openRealDesktop("DISPLAY2", true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The monitor moves below the primary one; the session server notices and asks
  // for a retarget with the size it saw.
  monitors[1].Rect = {0, 1080, 1280, 2104};
  desk.SetMonitors(monitors);
  // Refresh has to come before Retarget, which takes the display from the screen and not from its
  // arguments.
  auto changed = r->Source->Refresh();
  ASSERT_TRUE(changed.ok());
  ASSERT_TRUE(*changed);
  // The size 1x1 is deliberately wrong: the mapping below must still come out as 1280x1024.
  r->Retarget(1, 1);
  const inject::mapping m = aim(*r);
  // With nothing left of or above the primary, the virtual screen starts at 0,0 and spans 1920 by
  // 2104, the lower monitor's bottom edge.
  EXPECT_EQ((std::vector<int32_t>{m.w, m.h, m.originX, m.originY, m.vx, m.vy, m.vw, m.vh}),
            (std::vector<int32_t>{1280, 1024, 0, 1080, 0, 0, 1920, 2104}));
  r->Close();
}

TEST_F(RealDesktopTest, OpenErrorsComeBackUnchangedAndLeaveNothingOpen) {
  auto r = openRealDesktop("DISPLAY9", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "capture: display \"DISPLAY9\" not found (have \\\\.\\DISPLAY1, \\\\.\\DISPLAY2)");
  desk.Fail("CreateDIBSection");
  r = openRealDesktop("", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "capture: CreateDIBSection failed");
  // A bitmap failure comes after the monitor was found, so this checks that whatever was acquired
  // on the way is released.
  EXPECT_EQ(desk.LiveObjects(), 0);
  desk.SetMonitors({});
  EXPECT_EQ(openRealDesktop("", true).error().message(), "capture: no monitors reported");
}

TEST_F(RealDesktopTest, TheHostsBackendCarriesTheOpenedDesktop) {
  auto r = openRealDesktop("1", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Taken before the move, which leaves r's Source empty.
  const tile::Source* screen = r->Source.get();
  hostd::Backend b = backendOf(std::move(*r));
  EXPECT_EQ(b.Source.get(), screen);
  ASSERT_NE(b.Injector, nullptr);
  EXPECT_EQ(b.Name, "\\\\.\\DISPLAY2");
  EXPECT_EQ(std::make_pair(b.W, b.H), std::make_pair(1280, 1024));
  EXPECT_EQ(b.DPI, 144);
  EXPECT_EQ(b.SourceKind, "gdi");
  EXPECT_EQ(b.InputKind, "sendinput");
  // backendOf leaves TestMode at its default; realMain sets it from the options.
  EXPECT_FALSE(b.TestMode);
  ASSERT_TRUE(b.Retarget && b.Close);
  // Shows that objects are still held after the move, so the zero after Close is really its doing.
  EXPECT_GT(desk.LiveObjects(), 0);
  b.Close();
  EXPECT_EQ(desk.LiveObjects(), 0);
}

}  // namespace
}  // namespace vl::hostcli
