/*
 * Checks how session options are completed with defaults, how the admission gate counts
 * connections by source, and how the session registry records, refuses and drops connections. The
 * gate is driven with bare address strings, while the registry tests use a fake connection that
 * logs its closes and can run a hook. Limits are seen through the flag returned on entry, and the
 * function returned beside it undoes that entry. Every test builds its own objects, so none
 * depends on another's order.
 */
#include "remote/options.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vl::remote {
namespace {

using std::chrono::seconds;

TEST(Options, DefaultsFillWhatIsNotSet) {
  Options negative;
  // Below zero must act like unset, not merely zero; IdleFPS is left at 0 in both cases because it
  // has no default to fall back on.
  negative.FPS = -3;
  negative.IdleAfter = negative.AckTimeout = negative.RefreshEvery = negative.GrabRetryFor =
      negative.HeldInputIdle = -std::chrono::milliseconds(1);
  const struct {
    const char* name;
    Options in;
  } cases[] = {{"unset", Options{}}, {"negative", negative}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = withDefaults(c.in);
    EXPECT_EQ(o.FPS, 10);
    EXPECT_EQ(o.IdleFPS, 0) << "no idle rate";
    EXPECT_EQ(o.IdleAfter, seconds(3));
    EXPECT_EQ(o.AckTimeout, seconds(1));
    EXPECT_EQ(o.RefreshEvery, seconds(1));
    EXPECT_EQ(o.GrabRetryFor, seconds(60));
    EXPECT_EQ(o.HeldInputIdle, seconds(20));
  }
}

TEST(Options, SetValuesAreKeptAndTheRateCapped) {
  struct {
    int in, want;
  } rates[] = {{1, 1}, {30, 30}, {120, 120}, {121, 120}, {100000, 120}};
  for (auto r : rates) {
    Options o;
    o.FPS = r.in;
    EXPECT_EQ(withDefaults(o).FPS, r.want) << r.in;
  }
  Options o;
  o.IdleFPS = 2;
  // One millisecond is far below the default of three seconds, so this shows that a small positive
  // value is kept, not raised.
  o.IdleAfter = std::chrono::milliseconds(1);
  o.HeldInputIdle = seconds(5);
  o.HostName = "desk";
  Options d = withDefaults(o);
  EXPECT_EQ(d.IdleFPS, 2);
  EXPECT_EQ(d.IdleAfter, std::chrono::milliseconds(1));
  EXPECT_EQ(d.HeldInputIdle, seconds(5));
  EXPECT_EQ(d.HostName, "desk");
}

TEST(Gate, LimitsInAllAndPerSource) {
  Gate g(16, 4);
  std::vector<std::function<void()>> rel;
  for (int i = 0; i < 16; ++i) {
    auto [r, ok] = g.Enter(fmt::format("10.0.0.{}:{}", i / 4, 1000 + i));
    ASSERT_TRUE(ok) << i;
    rel.push_back(r);
  }
  EXPECT_EQ(g.Count(), 16);
  EXPECT_FALSE(g.Enter("10.9.9.9:1").second) << "a 17th while 16 wait";

  // With 15 left inside, the next refusal can only come from the limit per source, and the new
  // source after it takes the 16th place.
  rel[0]();  // the first of 10.0.0.0 was admitted or refused
  EXPECT_EQ(g.CountFrom("10.0.0.0:1"), 3);
  EXPECT_FALSE(g.Enter("10.0.0.1:9999").second) << "a 5th from one source";
  auto [r, ok] = g.Enter("10.9.9.9:1");
  EXPECT_TRUE(ok) << "a place became free";
  EXPECT_TRUE(r);
}

TEST(Gate, PortsDoNotMakeANewSource) {
  Gate g(16, 4);
  // The release functions are thrown away here, which does not count the connections out: all four
  // still hold their places below.
  for (int port = 1; port <= 4; ++port) ASSERT_TRUE(g.Enter(fmt::format("[::1]:{}", port)).second);
  EXPECT_FALSE(g.Enter("[::1]:5").second);
  EXPECT_FALSE(g.Enter("::1").second) << "a bare address is the same source";
  EXPECT_TRUE(g.Enter("[::2]:1").second);
}

TEST(Gate, ReleaseCountsOutOnce) {
  Gate g(2, 2);
  auto [a, okA] = g.Enter("192.0.2.1:1");
  auto [b, okB] = g.Enter("192.0.2.1:2");
  ASSERT_TRUE(okA && okB);
  // A copy shares the "already released" state with its original, so the three calls below take
  // away one connection, not three, and b's place stays counted.
  auto copy = a;
  a();
  a();
  copy();
  EXPECT_EQ(g.Count(), 1);
  EXPECT_EQ(g.CountFrom("192.0.2.1"), 1);
  b();
  EXPECT_EQ(g.Count(), 0);
  EXPECT_EQ(g.CountFrom("192.0.2.1"), 0);
  EXPECT_TRUE(g.Enter("192.0.2.1:3").second);
}

TEST(Gate, ReleaseMayOutliveTheGate) {
  std::function<void()> rel;
  {
    Gate g(1, 1);
    rel = g.Enter("a:1").first;
  }
  // There is no expectation to check: a release that touched destroyed counters would show up as a
  // crash or a sanitizer report.
  rel();
}

// Many tasks entering and leaving at once (meaningful under ThreadSanitizer): every
// connection counted in is counted out again.
TEST(Gate, ConcurrentEnterAndRelease) {
  Gate g(3, 2);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; g is shared by
    // reference, so the threads must be joined before it goes away.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Four threads over three sources compete for 3 places in all and 2 per source, so
        // refusals are expected and simply skipped.
        auto [rel, ok] = g.Enter(fmt::format("10.0.0.{}:{}", (t + i) % 3, i));
        if (!ok) continue;
        EXPECT_LE(g.Count(), 3);
        rel();
        // The repeated release must not count out a connection another thread has just brought in.
        rel();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(g.Count(), 0);
}

// A connection that records how it was closed and, like a real session, removes
// itself from the registry when closed.
class FakeConn : public Conn {
 public:
  explicit FakeConn(std::string addr) : addr_(std::move(addr)) {}
  std::string RemoteAddr() const override { return addr_; }
  void CloseWithError(uint64_t code, std::string_view reason) override {
    closes.push_back({code, std::string(reason)});
    if (onClose) onClose();
  }
  quic::CloseCause Cause() const override { return {}; }
  std::vector<std::pair<uint64_t, std::string>> closes;
  std::function<void()> onClose;

 private:
  std::string addr_;
};

TEST(Sessions, UnverifiedAreRefusedWhileStrict) {
  bool strict = true;
  // The lambda reads the local variable by reference, so changing it later affects the next add
  // without a new registry.
  Sessions s([&] { return strict; });
  auto a = std::make_shared<FakeConn>("a:1");
  auto b = std::make_shared<FakeConn>("b:1");
  EXPECT_FALSE(s.add(a, /*unverified=*/true).second);
  EXPECT_TRUE(s.add(b, /*unverified=*/false).second) << "a verified one is always recorded";
  strict = false;
  EXPECT_TRUE(s.add(a, true).second);
  EXPECT_EQ(s.Len(), 2u);

  Sessions never(nullptr);
  EXPECT_TRUE(never.add(a, true).second) << "no strict test: never strict";
}

TEST(Sessions, DropUnverifiedClosesOnlyThose) {
  Sessions s([] { return false; });
  auto v1 = std::make_shared<FakeConn>("v1:1");
  auto u1 = std::make_shared<FakeConn>("u1:1");
  auto u2 = std::make_shared<FakeConn>("u2:1");
  EXPECT_EQ(s.DropUnverified(7, "x"), 0) << "empty registry";

  ASSERT_TRUE(s.add(v1, false).second);
  EXPECT_EQ(s.DropUnverified(7, "x"), 0);
  EXPECT_TRUE(v1->closes.empty());

  for (auto& c : {u1, u2}) {
    auto [remove, ok] = s.add(c, true);
    ASSERT_TRUE(ok);
    // The hook runs inside CloseWithError and goes back into the registry, so this also depends on
    // DropUnverified having released its lock before it closes anything.
    c->onClose = remove;  // the closed session leaves the registry on its own
  }
  EXPECT_EQ(s.DropUnverified(7, "the host now requires verification"), 2);
  using Close = std::pair<uint64_t, std::string>;
  EXPECT_EQ(u1->closes, (std::vector<Close>{{7, "the host now requires verification"}}));
  EXPECT_EQ(u2->closes, (std::vector<Close>{{7, "the host now requires verification"}}));
  EXPECT_TRUE(v1->closes.empty());
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_EQ(s.DropUnverified(7, "x"), 0);
}

TEST(Sessions, RemoveTakesOutOnlyItsOwnRegistration) {
  Sessions s(nullptr);
  auto c = std::make_shared<FakeConn>("c:1");
  auto [first, ok1] = s.add(c, true);
  ASSERT_TRUE(ok1);
  first();
  first();
  EXPECT_EQ(s.Len(), 0u);
  auto [second, ok2] = s.add(c, true);
  ASSERT_TRUE(ok2);
  // The same connection is registered again under the same pointer, so only the registration's id
  // can tell this old remove function from the current one.
  first();
  EXPECT_EQ(s.Len(), 1u) << "a stale remove leaves the new registration alone";
  // This connection has no onClose hook, so closing it leaves its entry in place until second()
  // takes it out.
  EXPECT_EQ(s.DropUnverified(7, "r"), 1);
  second();
  EXPECT_EQ(s.Len(), 0u);
}

}  // namespace
}  // namespace vl::remote
