// The picture pump in protocol version 2: copies for moved content, lossy tiles in
// motion and their refinement, in virtual time, seen through a version-2 decoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/clock.h"
#include "base/endian.h"
#include "remote/session_fakes_test.h"
#include "remote/session_internal.h"
#include "tile/v2.h"

namespace vl::remote {
namespace {

using namespace std::chrono_literals;

// A page of distinct text lines, scrolled down the page by off pixels.
uint32_t page(int x, int y) {
  const int line = y / 16, r = y % 16;
  if (r < 3 || r > 13 || x < 8) return 0xfffafafa;
  uint32_t h = static_cast<uint32_t>(x / 7) * 73856093u ^ static_cast<uint32_t>(line) * 19349663u ^
               static_cast<uint32_t>(r) * 83492791u ^ static_cast<uint32_t>(x % 7) * 2654435761u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h & 3) == 0 ? 0xff202020 : 0xfffafafa;
}

// A photograph-like picture, its content shifted by n.
uint32_t photo(int x, int y, int n) {
  const uint32_t v = static_cast<uint32_t>((x + n) * 2654435761u ^ (y * 2246822519u));
  const uint32_t noise = (v >> 11) & 15;
  return 0xff000000u | ((x / 3 + n * 5 + noise) & 255) << 16 | ((y / 2 + noise) & 255) << 8 | ((x + y + n) / 5 & 255);
}

tile::Frame paint(int w, int h, const std::function<uint32_t(int, int)>& fn) {
  tile::Frame f(w, h);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const uint32_t v = fn(x, y);
      std::memcpy(f.Pix.data() + (static_cast<size_t>(y) * w + x) * 4, &v, 4);
    }
  }
  return f;
}

class PumpV2Test : public ::testing::Test {
 public:
  void make(int w, int h) {
    screen = std::make_unique<fakes::Screen>(w, h);
    full = withDefaults(opts);
    picturePump::Env env;
    env.ctx = ctx;
    env.clock = clk.get();
    env.shared = sh;
    env.source = screen.get();
    env.transport = conn.get();
    env.conn = conn.get();
    env.opts = &full;
    env.version = 2;
    pump = std::make_unique<picturePump>(std::move(env), w, h);
    viewer.Reset(w, h);
    pump->Start();
  }
  void tick() {
    clk->AdvanceTo(pump->NextTick());
    std::optional<Error> end = pump->Turn();
    ASSERT_FALSE(end.has_value()) << end->message();
  }
  // The viewer applies update k (0-based) and acknowledges it; the kinds of its
  // records are returned.
  std::vector<uint8_t> apply(size_t k) {
    const std::vector<uint8_t>& b = conn->Updates().at(k)->bytes;
    std::vector<tile::Rect> rects;
    const std::span<const uint8_t> payload = std::span<const uint8_t>(b).subspan(proto::PictureHeaderSize);
    EXPECT_FALSE(viewer.Apply(payload, rects));
    std::vector<uint8_t> kinds;
    for (size_t pos = 0; pos + tile::RecordHeaderSize <= payload.size();) {
      kinds.push_back(payload[pos + 4]);
      pos += tile::RecordHeaderSize + LoadLE32(payload.data() + pos + 5);
    }
    sh->acked = static_cast<uint32_t>(k + 1);
    return kinds;
  }
  size_t bytesOf(size_t k) { return conn->Updates().at(k)->bytes.size(); }

  std::shared_ptr<ManualTime> clk = std::make_shared<ManualTime>();
  std::shared_ptr<fakes::Conn> conn = std::make_shared<fakes::Conn>();
  std::shared_ptr<pumpShared> sh = std::make_shared<pumpShared>();
  Context ctx;
  Options opts;
  Options full;
  std::unique_ptr<fakes::Screen> screen;
  std::unique_ptr<picturePump> pump;
  tile::DecoderV2 viewer;
};

TEST_F(PumpV2Test, AScrollGoesAsCopiesAndArrivesExact) {
  make(640, 384);
  screen->Restore(paint(640, 384, page));
  tick();
  ASSERT_EQ(conn->Updates().size(), 1u);
  apply(0);
  for (int step = 1; step <= 3; step++) {
    screen->Restore(paint(640, 384, [step](int x, int y) { return page(x, y + 24 * step); }));
    tick();
    ASSERT_EQ(conn->Updates().size(), static_cast<size_t>(step + 1));
    const std::vector<uint8_t> kinds = apply(static_cast<size_t>(step));
    EXPECT_THAT(kinds, ::testing::Contains(tile::KindCopy)) << "step " << step;
    EXPECT_LT(bytesOf(static_cast<size_t>(step)) * 4, bytesOf(0)) << "step " << step;
    EXPECT_EQ(viewer.Picture().Pix, screen->Picture().Pix) << "step " << step;
  }
}

// Tiles in motion go lossy; once the screen stands still their exact pixels follow
// within the refinement time, and the viewer ends byte for byte on the screen.
TEST_F(PumpV2Test, MotionGoesLossyAndIsRefinedOnceStill) {
  make(256, 192);
  size_t k = 0;
  bool sawJPEG = false;
  for (int n = 0; n < 6; n++) {
    screen->Restore(paint(256, 192, [n](int x, int y) { return photo(x, y, n); }));
    tick();
    ASSERT_EQ(conn->Updates().size(), k + 1);
    const auto kinds = apply(k++);
    sawJPEG |= std::count(kinds.begin(), kinds.end(), tile::KindJPEG) > 0;
  }
  EXPECT_TRUE(sawJPEG);
  EXPECT_GT(viewer.LossyTiles(), 0u);
  EXPECT_EQ(pump->LossyTiles(), viewer.LossyTiles());

  const TimePoint still = clk->Now();
  while (viewer.LossyTiles() > 0 && clk->Now() - still < 2 * full.RefineAfter) {
    tick();
    if (conn->Updates().size() > k) apply(k++);
  }
  EXPECT_EQ(viewer.LossyTiles(), 0u);
  EXPECT_LE(clk->Now() - still, full.RefineAfter + 200ms);
  EXPECT_EQ(viewer.Picture().Pix, screen->Picture().Pix);
  EXPECT_EQ(pump->LossyTiles(), 0u);
}

TEST_F(PumpV2Test, LossyOffKeepsEveryTileExact) {
  opts.LossyQuality = -1;
  make(256, 128);
  for (int n = 0; n < 5; n++) {
    screen->Restore(paint(256, 128, [n](int x, int y) { return photo(x, y, n); }));
    tick();
    const auto kinds = apply(static_cast<size_t>(n));
    EXPECT_THAT(kinds, ::testing::Not(::testing::Contains(tile::KindJPEG)));
    EXPECT_EQ(viewer.Picture().Pix, screen->Picture().Pix);
  }
}

// An update that went overdue may never have reached the viewer: the copies of a
// later scroll must not read its tiles, and the viewer still ends exact.
TEST_F(PumpV2Test, CopiesNeverReadTilesOfALostUpdate) {
  make(640, 384);
  screen->Restore(paint(640, 384, page));
  tick();
  apply(0);
  // A change the viewer never sees: its update is left unacknowledged until overdue.
  tile::Frame changed = paint(640, 384, [](int x, int y) { return page(x, y) ^ (y > 100 && y < 300 ? 0x00ff00u : 0); });
  screen->Restore(changed);
  tick();
  ASSERT_EQ(conn->Updates().size(), 2u);
  clk->Advance(full.AckTimeout + 2s);
  screen->Restore(paint(640, 384, [](int x, int y) {
    return page(x, y + 32) ^ (y + 32 > 100 && y + 32 < 300 ? 0x00ff00u : 0);
  }));
  tick();
  ASSERT_EQ(conn->Updates().size(), 3u);
  EXPECT_TRUE(conn->Updates()[1]->reset);
  apply(2);  // update 2 is skipped, as a viewer skips a reset stream
  EXPECT_EQ(viewer.Picture().Pix, screen->Picture().Pix);
}

}  // namespace
}  // namespace vl::remote

namespace vl::remote {
namespace {

// Several updates in flight: each capture goes out without waiting for the ack of
// the one before, up to the depth; scrolls made while earlier updates fly copy
// from what those wrote, and the viewer, applying them in order, ends exact.
TEST_F(PumpV2Test, UpdatesPipelineUpToTheDepthAndArriveExact) {
  opts.Pipeline = 3;
  make(640, 384);
  screen->Restore(paint(640, 384, page));
  tick();
  ASSERT_EQ(conn->Updates().size(), 1u);
  // A change in the top rows, then scrolls, none acknowledged yet.
  screen->Restore(paint(640, 384, [](int x, int y) { return y < 64 ? 0xff0000ffu : page(x, y); }));
  tick();
  screen->Restore(paint(640, 384, [](int x, int y) { return y + 32 < 64 ? 0xff0000ffu : page(x, y + 32); }));
  tick();
  EXPECT_EQ(conn->Updates().size(), 3u);
  EXPECT_EQ(pump->Unacknowledged(), 3u);
  screen->Restore(paint(640, 384, [](int x, int y) { return page(x, y + 64); }));
  tick();
  EXPECT_EQ(conn->Updates().size(), 3u) << "the depth is full";

  for (size_t k = 0; k < 3; k++) {
    const auto kinds = apply(k);
    if (k == 2) EXPECT_THAT(kinds, ::testing::Contains(tile::KindCopy));
  }
  tick();
  ASSERT_EQ(conn->Updates().size(), 4u);
  apply(3);
  EXPECT_EQ(viewer.Picture().Pix, screen->Picture().Pix);
}

// An overdue update in the window is reset together with the updates behind it,
// which may copy from what it wrote; their tiles go again and the viewer, which
// skips reset streams, ends exact.
TEST_F(PumpV2Test, AnOverdueUpdateIsResetWithTheUpdatesBehindIt) {
  opts.Pipeline = 3;
  make(640, 384);
  screen->Restore(paint(640, 384, page));
  tick();
  apply(0);
  screen->Restore(paint(640, 384, [](int x, int y) { return x < 128 && y < 64 ? 0xff00ff00u : page(x, y); }));
  tick();  // update 2: the viewer will never see it
  const TimePoint sent2 = clk->Now();
  screen->Restore(paint(640, 384, [](int x, int y) {
    return x < 128 && y + 48 < 64 ? 0xff00ff00u : page(x, y + 48);
  }));
  tick();  // update 3: a scroll, which may copy from update 2's tiles
  ASSERT_EQ(conn->Updates().size(), 3u);
  clk->AdvanceTo(sent2 + full.AckTimeout + 200ms);
  tick();
  EXPECT_TRUE(conn->Updates()[1]->reset);
  EXPECT_TRUE(conn->Updates()[2]->reset);
  while (conn->Updates().size() < 4) tick();
  apply(3);
  EXPECT_EQ(viewer.Picture().Pix, screen->Picture().Pix);
}

}  // namespace
}  // namespace vl::remote
