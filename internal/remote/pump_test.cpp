// The picture pump's rules, turn by turn, in virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/clock.h"
#include "remote/session.h"
#include "remote/session_fakes_test.h"
#include "remote/session_internal.h"

namespace vl::remote {
namespace {

using namespace std::chrono_literals;
using fakes::Range;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const Error errGrab("fake: grab failed");

class PumpTest : public ::testing::Test {
 public:
  // Makes the pump over src (a Desktop is also its Refresher) and starts it.
  void make(fakes::Screen& src, sessionInputState* in = nullptr) {
    screen = &src;
    opts.OnError = [this](const Error& e) { reports.push_back(e.message()); };
    opts.OnFrame = [this](uint32_t seq, int bytes) { frames.emplace_back(seq, bytes); };
    opts.OnSourceChanged = [this](int w, int h) { changes.emplace_back(w, h); };
    full = withDefaults(opts);
    picturePump::Env env;
    env.ctx = ctx;
    env.clock = clk.get();
    env.shared = sh;
    env.source = &src;
    env.refresher = dynamic_cast<tile::Refresher*>(&src);
    env.transport = conn.get();
    env.conn = conn.get();
    env.input = in;
    env.opts = &full;
    auto [w, h] = src.Size();
    pump = std::make_unique<picturePump>(std::move(env), w, h);
    start = clk->Now();
    pump->Start();
  }

  // Moves the clock to the pump's next tick and runs the turn it brings.
  void tick() {
    clk->AdvanceTo(pump->NextTick());
    std::optional<Error> end = pump->Turn();
    ASSERT_FALSE(end.has_value()) << "session ended: " << end->message();
  }
  // Ticks until the clock has reached t.
  void tickUntil(TimePoint t) {
    while (clk->Now() < t) {
      tick();
      if (HasFatalFailure()) return;
    }
  }
  // Input arrives now, as the control reader reports it.
  void input() {
    sh->lastInput = clk->Now().time_since_epoch().count();
    sh->post(&pumpShared::wake);
  }

  std::vector<std::shared_ptr<fakes::Update>> updates() { return conn->Updates(); }
  // The viewer's reading of update k (0-based), applied to its picture.
  fakes::Seen seen(size_t k) { return fakes::ViewUpdate(updates().at(k)->bytes, viewer); }

  std::shared_ptr<ManualTime> clk = std::make_shared<ManualTime>();
  std::shared_ptr<fakes::Conn> conn = std::make_shared<fakes::Conn>();
  std::shared_ptr<pumpShared> sh = std::make_shared<pumpShared>();
  Context ctx;
  Options opts;
  Options full;
  fakes::Screen* screen = nullptr;
  std::unique_ptr<picturePump> pump;
  TimePoint start;
  tile::Frame viewer;
  std::vector<std::string> reports;
  std::vector<std::pair<uint32_t, int>> frames;
  std::vector<std::pair<int, int>> changes;
};

TEST_F(PumpTest, StillScreenSendsOneUpdateThenNothingUntilAckAndChange) {
  fakes::Screen scr(300, 200);  // 5 by 4 tiles
  make(scr);
  EXPECT_EQ(pump->NextTick() - start, 100ms);
  tick();
  ASSERT_EQ(updates().size(), 1u);
  fakes::Seen first = seen(0);
  EXPECT_EQ(first.header, (proto::PictureHeader{1, 300, 200}));
  EXPECT_THAT(first.tiles, ElementsAreArray(Range(20)));
  EXPECT_EQ(viewer.Pix, scr.Picture().Pix);
  EXPECT_THAT(frames, ElementsAre(std::pair<uint32_t, int>(1, static_cast<int>(first.payload))));
  {
    auto u = updates()[0];
    EXPECT_EQ(u->writes, 1) << "header and payload in one write";
    EXPECT_TRUE(u->closed);
    EXPECT_FALSE(u->reset);
  }

  for (int i = 0; i < 5; ++i) tick();
  sh->acked = 1;
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(updates().size(), 1u) << "nothing changed, nothing to send";

  scr.Paint(7);
  scr.Paint(13);
  tick();
  ASSERT_EQ(updates().size(), 2u);
  fakes::Seen second = seen(1);
  EXPECT_EQ(second.header.Seq, 2u);
  EXPECT_THAT(second.tiles, ElementsAre(7, 13));
  EXPECT_EQ(viewer.Pix, scr.Picture().Pix);
}

// A screen on which every pixel changes between captures (colours enough that the
// tiles reach the compressor), and whose capture takes a set time on the test's
// clock: the making of an update as the pump measures it.
class busyScreen final : public fakes::Screen {
 public:
  busyScreen(int w, int h, ManualTime& clk, Duration takes) : Screen(w, h), clk_(clk), takes_(takes) {}
  Error Grab(tile::Frame& f) override {
    clk_.Advance(takes_);
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < pic_.Pix.size(); i += 4) {
        const uint32_t v = static_cast<uint32_t>(rng_()) % 4096;
        pic_.Pix[i] = static_cast<uint8_t>(v);
        pic_.Pix[i + 1] = static_cast<uint8_t>(v >> 8);
        pic_.Pix[i + 2] = static_cast<uint8_t>(i / 4 % 97);
        pic_.Pix[i + 3] = 255;
      }
    }
    return Screen::Grab(f);
  }

 private:
  ManualTime& clk_;
  Duration takes_;
  std::mt19937 rng_{5};
};

// The effort follows the times of the acknowledged updates: each update is made
// in 20 ms (its capture) and acknowledged the given time after its write: 100 ms
// is slow, 30 and 55 ms are in the band, 10 ms is quick. Each
// update's payload is what an encoder at the effort the pump reports writes for
// that picture: the choice made at an ack holds for the update made next.
TEST_F(PumpTest, EffortFollowsHowLongAcksTakeAgainstMakingTheUpdate) {
  struct Phase {
    Duration ack;
    int updates;
  };
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    tile::Effort want;
    std::optional<tile::Effort> fixed;
  };
  using tile::Effort;
  const Duration slow = 100ms, band = 30ms, high = 55ms, quick = 10ms;
  std::vector<Phase> seesaw;
  for (int i = 0; i < 6; ++i) seesaw.insert(seesaw.end(), {{slow, 1}, {quick, 1}});
  const Case cases[] = {
      {"acks within the making keep the fastest", {{quick, 8}}, Effort::Fastest},
      {"acks between once and three times the making change nothing", {{band, 8}, {high, 8}}, Effort::Fastest},
      {"three slow acks make a step", {{slow, 3}}, Effort::Fast},
      {"two are not enough", {{slow, 2}}, Effort::Fastest},
      {"a step per three slow acks", {{slow, 6}}, Effort::Dense},
      {"up to the densest and no further", {{slow, 20}}, Effort::Densest},
      {"an ack in the band starts the count again", {{slow, 2}, {band, 1}, {slow, 2}}, Effort::Fastest},
      {"the band keeps a step reached", {{slow, 3}, {band, 4}, {high, 4}}, Effort::Fast},
      {"quick acks come down a step per three", {{slow, 9}, {quick, 3}}, Effort::Dense},
      {"and all the way down", {{slow, 9}, {quick, 9}}, Effort::Fastest},
      {"alternating signals do not move it", seesaw, Effort::Fastest},
      {"a fixed effort stays", {{slow, 9}}, Effort::Fastest, Effort::Fastest},
      {"at any step", {{quick, 9}}, Effort::Dense, Effort::Dense},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clk = std::make_shared<ManualTime>();
    conn = std::make_shared<fakes::Conn>();
    sh = std::make_shared<pumpShared>();
    opts.Effort = c.fixed;
    busyScreen scr(200, 130, *clk, 20ms);
    make(scr);
    for (const Phase& ph : c.phases) {
      for (int k = 0; k < ph.updates; ++k) {
        ASSERT_NO_FATAL_FAILURE(tick());  // sees the last ack, then makes an update
        const Effort used = pump->CurrentEffort();
        ASSERT_EQ(pump->Seq(), updates().size()) << "an update at every pass";
        const auto& bytes = updates().back()->bytes;
        tile::Encoder enc;
        enc.SetEffort(used);
        auto want = enc.Encode(scr.Picture(), Range(scr.Picture().Tiles()));
        ASSERT_TRUE(want.ok());
        ASSERT_TRUE(std::equal(bytes.begin() + proto::PictureHeaderSize, bytes.end(), want->begin(), want->end()))
            << "update " << pump->Seq() << " not at effort " << static_cast<int>(used);
        clk->Advance(ph.ack);
        sh->ackedAt = clk->Now().time_since_epoch().count();
        sh->acked = pump->Seq();
      }
    }
    ASSERT_NO_FATAL_FAILURE(tick());  // sees the last ack
    EXPECT_EQ(pump->CurrentEffort(), c.want);
  }
}

// An ack counts from its arrival, not from the tick at which the pump sees it.
TEST_F(PumpTest, AnAckSeenLateCountsFromItsArrival) {
  busyScreen scr(200, 130, *clk, 20ms);
  make(scr);
  for (int k = 0; k < 6; ++k) {
    ASSERT_NO_FATAL_FAILURE(tick());
    clk->Advance(10ms);
    sh->ackedAt = clk->Now().time_since_epoch().count();
    sh->acked = pump->Seq();
    clk->Advance(200ms);  // the pump looks much later
  }
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(pump->CurrentEffort(), tile::Effort::Fastest);
}

TEST_F(PumpTest, AckOfAnOlderUpdateKeepsTheFlightAndChangesWaitInPending) {
  fakes::Screen scr(300, 200);
  make(scr);
  tick();
  sh->acked = 1;
  scr.Paint(2);
  tick();
  ASSERT_EQ(updates().size(), 2u);
  EXPECT_EQ(pump->FlightSeq(), 2u);

  // The ack of update 1 is all there is while update 2 travels: nothing is
  // captured, so the changes meanwhile are found by the capture after the ack.
  const int grabs = scr.Grabs();
  scr.Paint(9);
  tick();
  scr.Paint(4);
  scr.Paint(9);
  tick();
  EXPECT_EQ(updates().size(), 2u);
  EXPECT_TRUE(pump->InFlight());
  EXPECT_EQ(scr.Grabs(), grabs) << "no capture while an update is outstanding";
  EXPECT_EQ(pump->Pending(), 0u);

  sh->acked = 2;
  tick();
  EXPECT_EQ(scr.Grabs(), grabs + 1);
  ASSERT_EQ(updates().size(), 3u);
  seen(1);
  fakes::Seen third = seen(2);
  EXPECT_EQ(third.header.Seq, 3u);
  EXPECT_THAT(third.tiles, ElementsAre(4, 9)) << "a tile changed twice goes out once";
  EXPECT_EQ(viewer.Pix, scr.Picture().Pix);
}

// Skipping the captures while an update travels changes nothing the viewer sees: the
// same tiles reach it at the same ticks as when every tick captures, over changes
// that come and go (a tile painted back to what the viewer has is not sent).
TEST_F(PumpTest, CapturesPausedInFlightSendTheSameTilesAtTheSameTicks) {
  fakes::Screen scr(300, 200);
  make(scr);
  tick();
  ASSERT_EQ(updates().size(), 1u);
  const tile::Frame original = scr.Picture();
  struct Step {
    std::vector<int> paint;  // tiles painted before the tick
    bool restore;            // the picture goes back to the original first
    bool ack;                // the update in flight is acknowledged before the tick
    std::vector<int> sent;   // tiles of the update sent at this tick, if any
  } steps[] = {
      {{5, 6}, false, false, {}},
      {{6}, false, false, {}},
      {{}, false, true, {5, 6}},
      {{1}, false, false, {}},
      {{}, true, false, {}},
      {{}, false, true, {5, 6}},  // back to the original: 5 and 6 differ from update 2
      {{}, false, true, {}},
      {{2}, false, false, {2}},
  };
  for (size_t k = 0; k < std::size(steps); ++k) {
    SCOPED_TRACE(k);
    const Step& st = steps[k];
    if (st.restore) scr.Restore(original);
    for (int i : st.paint) scr.Paint(i);
    if (st.ack) sh->acked = pump->FlightSeq();
    const size_t before = updates().size();
    const int grabs = scr.Grabs();
    const bool outstanding = pump->InFlight() && pump->FlightSeq() > sh->acked.load();
    tick();
    EXPECT_EQ(scr.Grabs(), grabs + (outstanding ? 0 : 1));
    if (st.sent.empty()) {
      EXPECT_EQ(updates().size(), before);
      continue;
    }
    ASSERT_EQ(updates().size(), before + 1);
    EXPECT_EQ(seen(before).tiles, st.sent);
    EXPECT_EQ(viewer.Pix, scr.Picture().Pix);
  }
}

TEST_F(PumpTest, OverdueUpdateIsResetAndItsTilesGoAgainUnderTheNextSeq) {
  opts.AckTimeout = 1s;
  fakes::Screen scr(300, 200);
  make(scr);
  tick();
  const TimePoint sentAt = clk->Now();
  auto first = updates().at(0);
  const size_t payload = first->bytes.size() - proto::PictureHeaderSize;
  // 4 µs per payload byte on top of the ack timeout, also as the write deadline.
  const Duration timeout = Duration(static_cast<int64_t>(payload) * 4000) + 1s;
  EXPECT_EQ(first->deadline, sentAt + timeout);

  scr.Paint(3);
  const TimePoint limit = sentAt + timeout;
  while (pump->NextTick() <= limit) tick();  // at most the timeout has passed: waiting
  EXPECT_EQ(updates().size(), 1u);
  EXPECT_FALSE(first->reset);
  tick();  // the first capture after it
  ASSERT_EQ(updates().size(), 2u);
  EXPECT_EQ(first->reset, 0u) << "the overdue stream is reset with code 0";
  fakes::Seen again = seen(1);
  EXPECT_EQ(again.header.Seq, 2u);
  EXPECT_THAT(again.tiles, ElementsAreArray(Range(20)));
  EXPECT_EQ(viewer.Pix, scr.Picture().Pix) << "resent from the latest picture";
}

TEST_F(PumpTest, UpdateWaitsWhileNoStreamCanBeOpenedAndAFailedWriteUsesUpItsSeq) {
  fakes::Screen scr(300, 200);
  make(scr);
  conn->SetNoStreams(true);
  tick();
  tick();
  EXPECT_EQ(pump->Seq(), 0u) << "no stream, no seq";
  EXPECT_EQ(pump->Pending(), 20u);
  EXPECT_TRUE(updates().empty());

  conn->SetNoStreams(false);
  conn->SetWriteErr(Error("fake: write failed"));
  tick();
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates()[0]->reset, 0u);
  EXPECT_EQ(pump->Seq(), 1u);
  EXPECT_EQ(pump->Pending(), 20u);
  EXPECT_FALSE(pump->InFlight());
  EXPECT_TRUE(frames.empty());

  conn->SetWriteErr(Error());
  tick();
  ASSERT_EQ(updates().size(), 2u);
  fakes::Seen s = seen(1);
  EXPECT_EQ(s.header.Seq, 2u);
  EXPECT_THAT(s.tiles, ElementsAreArray(Range(20)));
}

TEST_F(PumpTest, TimerRunsAtOneSecondOverTheRateAndDropsMissedBeats) {
  struct {
    int fps;
    int fpsFn;
    Duration period;
  } cases[] = {
      {10, 0, 100ms},
      {120, 0, 8333333ns},  // integer division
      {10, 500, 8333333ns},  // FPSFn is capped at 120 too
      {30, -1, 33333333ns},  // an answer of 0 or less keeps the base rate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    opts = Options{};
    opts.FPS = c.fps;
    if (c.fpsFn != 0) opts.FPSFn = [v = c.fpsFn] { return v; };
    fakes::Screen scr(300, 200);
    make(scr);
    EXPECT_EQ(pump->NextTick() - start, c.period);
  }

  opts = Options{};
  fakes::Screen scr(300, 200);
  make(scr);
  clk->Advance(350ms);  // three beats late
  ASSERT_FALSE(pump->Turn().has_value());
  EXPECT_EQ(pump->NextTick() - start, 400ms);
  EXPECT_EQ(scr.Grabs(), 1) << "one capture for the beats missed";
}

TEST_F(PumpTest, IdleRateAfterQuietTimeAndInputRestoresTheRateAtOnce) {
  opts.IdleFPS = 2;
  opts.IdleAfter = 3s;
  fakes::Screen scr(300, 200);
  make(scr);
  tick();
  const TimePoint sent = clk->Now();
  sh->acked = 1;
  tickUntil(sent + 3s - 100ms);
  EXPECT_EQ(pump->Rate(), 10);
  tick();  // 3 s after the last update
  EXPECT_EQ(pump->Rate(), 2);
  EXPECT_EQ(pump->NextTick() - clk->Now(), 500ms);

  clk->Advance(200ms);
  const int grabs = scr.Grabs();
  input();
  ASSERT_FALSE(pump->Turn().has_value());
  EXPECT_EQ(pump->Rate(), 10);
  EXPECT_EQ(pump->NextTick() - clk->Now(), 100ms) << "restarted at once";
  EXPECT_EQ(scr.Grabs(), grabs + 1) << "a raised rate captures at once";

  // A wake that does not raise the rate captures nothing.
  input();
  ASSERT_FALSE(pump->Turn().has_value());
  EXPECT_EQ(scr.Grabs(), grabs + 1);
}

// A key or click asks for the capture that shows its answer a moment after it:
// the next capture comes then, not at the next beat, and never later than that
// beat; the beats go on from there.
TEST_F(PumpTest, AnAppliedKeyBringsTheNextCaptureForward) {
  fakes::Screen scr(300, 200);
  make(scr);
  tick();
  sh->acked = 1;
  const Duration p = pump->NextTick() - clk->Now();
  ASSERT_EQ(p, 100ms);
  struct Case {
    const char* name;
    Duration after;   // since the last capture
    Duration settle;  // from then on to the capture asked for
    Duration want;    // from then on to the next capture
  } cases[] = {
      {"early in the interval", 10ms, 3ms, 3ms},
      {"asked for beyond the beat", 98ms, 3ms, 2ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimePoint last = clk->Now();
    clk->AdvanceTo(last + c.after);
    sh->promptAt = (clk->Now() + c.settle).time_since_epoch().count();
    input();
    ASSERT_FALSE(pump->Turn().has_value());
    EXPECT_EQ(pump->NextTick() - clk->Now(), c.want);
    const int grabs = scr.Grabs();
    tick();
    EXPECT_EQ(scr.Grabs(), grabs + 1);
    EXPECT_EQ(pump->NextTick() - clk->Now(), p) << "the beats go on from the capture";
  }
  // A wake without a key asks for nothing sooner.
  clk->Advance(10ms);
  input();
  ASSERT_FALSE(pump->Turn().has_value());
  EXPECT_EQ(pump->NextTick() - clk->Now(), 90ms);
}

TEST_F(PumpTest, IdleRateAtOrAboveTheBaseRateIsNeverUsed) {
  for (int idle : {10, 30}) {
    opts.IdleFPS = idle;
    fakes::Screen scr(300, 200);
    make(scr);
    tickUntil(clk->Now() + 10s);
    EXPECT_EQ(pump->Rate(), 10) << idle;
  }
}

TEST_F(PumpTest, BoostRaisesTheRateOnTheWakeAndFallsBackAfterItsHold) {
  Boost boost;
  boost.Active = 60;
  boost.clock = clk.get();
  opts.FPSFn = [&boost] { return boost.RateAt(10); };
  fakes::Screen scr(300, 200);
  make(scr);
  tick();
  EXPECT_EQ(pump->Rate(), 10);

  boost.Touch();
  input();
  ASSERT_FALSE(pump->Turn().has_value());
  EXPECT_EQ(pump->Rate(), 60);
  EXPECT_EQ(pump->NextTick() - clk->Now(), 16666666ns);
  const TimePoint touched = clk->Now();
  tickUntil(touched + 2s - 20ms);
  EXPECT_EQ(pump->Rate(), 60);
  tickUntil(touched + 2s);
  EXPECT_EQ(pump->Rate(), 10);
  EXPECT_EQ(pump->NextTick() - clk->Now(), 100ms);
}

TEST(Boost, RaisesForItsHoldAfterTouch) {
  ManualTime clock;
  Boost b;
  b.Active = 60;
  b.clock = &clock;
  EXPECT_EQ(b.RateAt(10), 10) << "never touched";
  EXPECT_EQ(b.RateAt(0), 10) << "a base below 1 counts as 10";
  struct {
    Duration after;  // since a Touch
    int base, want;
  } cases[] = {
      {0s, 10, 60},   {1999ms, 10, 60}, {2s, 10, 10},   {0s, 60, 60},
      {0s, 90, 90},   {0s, 0, 60},      {0s, -5, 60},   {3s, 0, 10},
  };
  for (const auto& c : cases) {
    b.Touch();
    clock.Advance(c.after);
    EXPECT_EQ(b.RateAt(c.base), c.want) << c.base << " after " << c.after.count();
  }
  b.Hold = 500ms;
  b.Touch();
  clock.Advance(499ms);
  EXPECT_EQ(b.RateAt(10), 60);
  clock.Advance(1ms);
  EXPECT_EQ(b.RateAt(10), 10);
}

// A wall-clock step (a time sync, a user changing the date) must neither keep the
// raised rate on nor cut it short, so activity is stamped on the monotonic clock.
TEST(Boost, DefaultsToTheMonotonicClock) {
  Boost b;
  b.Active = 30;
  b.Touch();
  const int64_t steadyNow =
      std::chrono::duration_cast<std::chrono::nanoseconds>(RealTime().Now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(b.last.load()), static_cast<double>(steadyNow), 60e9);
  EXPECT_EQ(b.RateAt(10), 30);
}

TEST_F(PumpTest, CaptureFailureIsRiddenOutWithARefresherAndEndsAfterGrabRetryFor) {
  fakes::Desktop desk(300, 200);
  make(desk);
  tick();
  sh->acked = 1;

  desk.SetGrabErr(errGrab);
  const TimePoint failedAt = clk->Now() + 100ms;
  const int refreshes = desk.Refreshes();
  tickUntil(failedAt + 59s);
  EXPECT_GT(desk.Refreshes(), refreshes + 500) << "a Refresh between failed captures";
  desk.SetGrabErr(Error());
  desk.Paint(1);
  tick();
  EXPECT_THAT(reports, ElementsAre("capture paused: fake: grab failed", "capture resumed"));
  EXPECT_EQ(updates().size(), 2u);

  // Acknowledged, so that the next tick captures (none is made while an update
  // travels) and fails.
  sh->acked = 2;
  reports.clear();
  desk.SetGrabErr(errGrab);
  tick();
  const TimePoint pausedAt = clk->Now();
  tickUntil(pausedAt + 60s);  // exactly GrabRetryFor is still ridden out
  clk->AdvanceTo(pump->NextTick());
  std::optional<Error> end = pump->Turn();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->message(), "capture did not recover within 1m0s: fake: grab failed");
  EXPECT_TRUE(Is(*end, errGrab));
  EXPECT_THAT(reports, ElementsAre("capture paused: fake: grab failed"));
}

TEST_F(PumpTest, CaptureFailureWithoutARefresherEndsTheSession) {
  fakes::Screen scr(300, 200);
  make(scr);
  scr.SetGrabErr(errGrab);
  clk->AdvanceTo(pump->NextTick());
  std::optional<Error> end = pump->Turn();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->same(errGrab));
}

TEST_F(PumpTest, ResizeResetsTheFlightAndSendsEveryTileAtTheNewSize) {
  fakes::Desktop desk(1920, 1080);
  make(desk);
  tick();  // the first pass refreshes too
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(seen(0).tiles.size(), 510u);

  desk.Change(1280, 1024);
  tickUntil(start + 100ms + 1s);  // the next Refresh
  ASSERT_EQ(updates().size(), 2u);
  EXPECT_EQ(updates()[0]->reset, 0u);
  fakes::Seen s = seen(1);
  EXPECT_EQ(s.header, (proto::PictureHeader{2, 1280, 1024}));
  EXPECT_THAT(s.tiles, ElementsAreArray(Range(20 * 16)));
  EXPECT_EQ(viewer.Pix, desk.Picture().Pix);
  EXPECT_THAT(changes, ElementsAre(std::pair(1280, 1024)));
  EXPECT_EQ(pump->Width(), 1280);
}

TEST_F(PumpTest, MoveWithoutResizeKeepsFlightAndPending) {
  fakes::Desktop desk(1920, 1080);
  make(desk);
  tick();
  desk.Paint(3);
  desk.Change(1920, 1080);
  tickUntil(start + 100ms + 1s);  // the next Refresh, while update 1 travels
  EXPECT_THAT(changes, ElementsAre(std::pair(1920, 1080)));
  EXPECT_TRUE(pump->InFlight());
  EXPECT_FALSE(updates()[0]->reset);
  sh->acked = 1;
  tick();
  ASSERT_EQ(updates().size(), 2u);
  EXPECT_THAT(seen(1).tiles, ElementsAre(3));

  // Tiles waiting for a stream stay pending across a move too.
  sh->acked = 2;
  conn->SetNoStreams(true);
  desk.Paint(4);
  tick();
  EXPECT_EQ(pump->Pending(), 1u);
  desk.Change(1920, 1080);
  tickUntil(start + 100ms + 2s);
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(pump->Pending(), 1u);
  conn->SetNoStreams(false);
  tick();
  ASSERT_EQ(updates().size(), 3u);
  EXPECT_THAT(seen(2).tiles, ElementsAre(4));
}

TEST_F(PumpTest, SourceChangeToASizeTheProtocolCannotCarryEndsTheSession) {
  fakes::Desktop desk(300, 200);
  make(desk);
  tick();
  desk.Change(16385, 1);
  clk->Advance(1s);
  std::optional<Error> end = pump->Turn();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->message(), "screen 16385x1 is outside what the protocol carries");
  EXPECT_TRUE(Is(*end, ErrScreenSize));
}

TEST_F(PumpTest, RefreshFailureIsIgnoredAndRetriedAfterRefreshEvery) {
  fakes::Desktop desk(300, 200);
  make(desk);
  desk.SetRefreshErr(Error("fake: refresh failed"));
  tick();
  EXPECT_EQ(desk.Refreshes(), 1);
  tickUntil(start + 1s);
  EXPECT_EQ(desk.Refreshes(), 1);
  tick();  // 1.1 s: a second since the first
  EXPECT_EQ(desk.Refreshes(), 2);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(updates().size(), 1u);
}

TEST_F(PumpTest, HeldInputIsLetGoAfterHeldInputIdle) {
  auto typist = std::make_shared<fakes::Typist>();
  auto ctl = std::make_shared<InputController>(typist, [this] { return clk->Now(); });
  sessionInputState st(ctl);
  ASSERT_FALSE(st.Activate(nullptr));
  ASSERT_FALSE(st.Inject({0, proto::KindButtonDown, 5, 5, 0}));
  ASSERT_FALSE(st.Inject({0, proto::KindKeyDown, 0, 0, 0x41}));
  fakes::Screen scr(300, 200);
  make(scr, &st);
  const TimePoint pressed = clk->Now();
  tickUntil(pressed + 20s - 100ms);
  EXPECT_EQ(typist->Inputs().size(), 2u);
  tickUntil(pressed + 20s);
  EXPECT_THAT(typist->Inputs(),
              ElementsAre(input::Input{0, proto::KindButtonDown, 5, 5, 0},
                          input::Input{0, proto::KindKeyDown, 0, 0, 0x41},
                          input::Input{0, proto::KindButtonUp, proto::NoPosition, proto::NoPosition, 0},
                          input::Input{0, proto::KindKeyUp, 0, 0, 0x41}));
  EXPECT_THAT(reports, ElementsAre("let go of held input after 20s without word from the viewer "
                                   "(release error: <nil>)"));
}

TEST_F(PumpTest, EndsOnContextReaderOrConnection) {
  const Error errRead("fake: read failed");
  struct Case {
    const char* name;
    std::function<void(PumpTest&, Canceler&)> cause;
    std::function<bool(const Error&)> want;
  } cases[] = {
      {"context cancelled", [](PumpTest&, Canceler& c) { c(); },
       [](const Error& e) { return Is(e, ErrCanceled); }},
      {"control stream ended", [](PumpTest& t, Canceler&) { t.sh->readerStopped(ErrEOF); },
       [](const Error& e) { return e.ok(); }},
      {"reader failed", [&](PumpTest& t, Canceler&) { t.sh->readerStopped(errRead); },
       [&](const Error& e) { return e.same(errRead); }},
      {"reader failed with the connection's end",
       [&](PumpTest& t, Canceler&) {
         t.conn->CloseByPeer(0, "");
         t.sh->readerStopped(errRead);
       },
       [](const Error& e) { return e.ok(); }},
      {"connection ended", [](PumpTest& t, Canceler&) { t.sh->post(&pumpShared::connEnded); },
       [](const Error& e) { return e.ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn = std::make_shared<fakes::Conn>();
    sh = std::make_shared<pumpShared>();
    auto [cctx, cancel] = WithCancel(Context());
    ctx = cctx;
    fakes::Screen scr(300, 200);
    make(scr);
    c.cause(*this, cancel);
    std::optional<Error> end = pump->Turn();  // no clock move: the end alone wakes it
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(c.want(*end)) << end->message();
    EXPECT_EQ(scr.Grabs(), 0);
  }
}

}  // namespace
}  // namespace vl::remote
