// Serve over a fake connection: every way a viewer is turned away, what an admitted
// viewer is told, and whole sessions in virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "clipboard/clipboard.h"
#include "remote/clip.h"
#include "remote/codec.h"
#include "remote/session.h"
#include "remote/session_fakes_test.h"
#include "synth/synth.h"

namespace vl::remote {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using trust::Verdict;

// The tests play the viewer with these: they write its messages and decode the host's. They are
// shared by all tests and const, so a test cannot leave anything behind in them.
const codecV0 v0;
const codecV1 v1;
const codecV2 v2;

// A desktop clipboard the test copies on: a text set is taken at once and heard
// like one copied there.
class Pasteboard final : public clipboard::Clipboard {
 public:
  // The text is recorded before it is published, so whoever hears it finds it in SetTexts already.
  // The lock is released first, so a listener that calls back into this object does not block on
  // mu_.
  Error Set(std::string text) override {
    {
      std::lock_guard lk(mu_);
      set_.push_back(text);
    }
    publish(text);
    return Error();
  }
  void Close() override { silence(); }
  // Copy bypasses set_, so SetTexts lists only what the session put on the clipboard, not what the
  // test copied.
  void Copy(const std::string& text) { publish(text); }
  std::vector<std::string> SetTexts() {
    std::lock_guard lk(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> set_;
};

// A screen of any size that never needs its pixels.
class Sized final : public tile::Source {
 public:
  Sized(int w, int h) : w_(w), h_(h) {}
  // Every capture fails, so this source suits only sessions that end before their first picture:
  // those refused for their size, or those cancelled on admission.
  Error Grab(tile::Frame&) override { return Error("fake: no pictures here"); }
  std::pair<int, int> Size() override { return {w_, h_}; }

 private:
  int w_, h_;
};

// An injector that cannot type.
class Mute final : public input::Injector {
 public:
  // Only the injection of inputs is implemented. A session with this injector announces capability
  // bits 2 where one with the Typist announces 3.
  Error Inject(const input::Input&) override { return Error(); }
};

// What the session's callbacks saw.
struct Seen {
  // The callbacks take mu while they write. A test may read without it once serve() has returned,
  // but must take it while a session is still running on another thread.
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::string> checks;  // fingerprint, address, password
  std::vector<PeerInfo> peers;
  std::vector<std::pair<int, int>> changes;
  int authed = 0;
  size_t liveAtPeer = 0;
  int gateAtPeer = -1;
};

class ServeTest : public ::testing::Test {
 public:
  // The callbacks capture this and read verdict, checkErr, lockedFor and endAtPeer when they are
  // called, so a test may set those at any point before serve(). Replacing gate or sessions in the
  // fixture would not change opts, which received its copies here.
  ServeTest() {
    std::tie(ctx, cancel) = WithCancel(Context());
    opts.Time = clk;
    opts.Gate = gate;
    opts.Sessions = sessions;
    opts.HostName = "desk";
    opts.Check = [this](std::string_view fp, std::string_view addr, std::string_view pw) {
      std::lock_guard lk(seen.mu);
      // The list is replaced, not extended: it holds the three values of the latest check.
      seen.checks = {std::string(fp), std::string(addr), std::string(pw)};
      return trust::CheckResult{verdict, checkErr, lockedFor};
    };
    opts.OnError = [this](const Error& e) {
      std::lock_guard lk(seen.mu);
      seen.errors.push_back(e.message());
    };
    opts.OnAuthed = [this] {
      std::lock_guard lk(seen.mu);
      ++seen.authed;
    };
    opts.OnSourceChanged = [this](int w, int h) {
      std::lock_guard lk(seen.mu);
      seen.changes.emplace_back(w, h);
    };
    opts.OnPeer = [this](const PeerInfo& p) {
      std::lock_guard lk(seen.mu);
      seen.peers.push_back(p);
      seen.liveAtPeer = sessions->Len();
      seen.gateAtPeer = gate->Count();
      // Cancelling from inside OnPeer ends the session right after its admission. That is why so
      // many tests below take ErrCanceled from serve() as the sign that the viewer was let in.
      if (endAtPeer) cancel();
    };
  }

  // This blocks until the session is over. A test that calls it on its own thread must have
  // written the viewer's hello beforehand and have arranged for the session to end.
  Error serve() { return Serve(ctx, conn, source, injector, dedup, opts); }

  // The hello goes into the control stream before Serve reads it. conn->protocol is left alone, so
  // version 2 tests set that themselves and still send this same hello.
  void helloV1(proto::Caps caps = {}, std::string name = "laptop", std::string pw = "secret") {
    ASSERT_FALSE(v1.writeHello(conn->control->toHost(), {1, caps, pw, name}));
  }
  // Unlike helloV1 this also selects the protocol, because the version 0 layout can be read only
  // when the connection negotiated "vorla". Of the hello's fields only the password is filled in.
  void helloV0(std::string pw = "secret") {
    conn->protocol = "vorla";
    ASSERT_FALSE(v0.writeHello(conn->control->toHost(), {0, {}, pw, ""}));
  }
  // The codec must match the session's version: version 2 tests pass v2. A failed read is recorded
  // and yields an empty message, so the caller's next comparison fails instead of crashing.
  proto::HostMsg fromHost(const codec& c = v1) {
    auto m = c.readHostMsg(conn->control->fromHost());
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : proto::HostMsg{};
  }

  // These initializers run before the constructor's body, which copies clk, gate and sessions into
  // opts.
  std::shared_ptr<ManualTime> clk = std::make_shared<ManualTime>();
  std::shared_ptr<fakes::Conn> conn = std::make_shared<fakes::Conn>();
  std::shared_ptr<tile::Source> source = std::make_shared<fakes::Screen>(300, 200);
  std::shared_ptr<fakes::Typist> typist = std::make_shared<fakes::Typist>();
  // It points to the same object as typist, so a test can inspect what the session injected. A
  // test that needs another injector assigns this pointer only.
  std::shared_ptr<input::Injector> injector = typist;
  std::shared_ptr<input::Dedup> dedup = std::make_shared<input::Dedup>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>(16, 4);
  // The registry's callback reads this whenever it is asked, so a test can turn strict on after
  // construction. It is declared before sessions and therefore destroyed after it.
  std::atomic<bool> strict{false};
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>([this] { return strict.load(); });
  Verdict verdict = Verdict::Verified;
  Error checkErr;
  std::chrono::nanoseconds lockedFor{0};
  bool endAtPeer = true;  // the session ends once admitted, before its first picture
  Options opts;
  Context ctx;
  Canceler cancel;
  Seen seen;
};

// ---- refusals ----

struct Refusal {
  // One row of the refusal table: setup prepares the fixture before serve(), and the other fields
  // say how the connection closes and what Serve returns.
  const char* name;
  std::function<void(ServeTest&)> setup;
  uint64_t code;
  const char* reason;
  std::function<bool(const Error&)> result;
  // Null where the text is not compared; result is still checked.
  const char* resultText;
  bool admitted = false;  // turned away after its admission
};

// Gives test output the row's name instead of the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

bool refused(const Error& e) { return Is(e, ErrViewerRefused); }

class Refusals : public ServeTest, public ::testing::WithParamInterface<Refusal> {};

// Each row is checked from both sides: the close the viewer sees, with its code and reason, and
// the error Serve returns. The registry must be empty in either case, even for viewers that were
// turned away after being admitted.
TEST_P(Refusals, CloseCodeReasonAndResult) {
  const Refusal& c = GetParam();
  c.setup(*this);
  Error err = serve();
  EXPECT_TRUE(c.result(err)) << err.message();
  if (c.resultText) {
    EXPECT_EQ(err.message(), c.resultText);
  }
  quic::CloseCause cause = conn->Cause();
  EXPECT_EQ(cause.code, c.code);
  EXPECT_EQ(cause.reason, c.reason);
  EXPECT_FALSE(cause.remote);
  EXPECT_EQ(conn->Closes(), 1) << "closed once, by the refusal or the way out";
  EXPECT_EQ(sessions->Len(), 0u);
  // OnAuthed marks the line between the two kinds of refusal: it has not run for a viewer stopped
  // by the gate, the handshake or the check, and has run once for one stopped by the screen size
  // or a failed welcome.
  EXPECT_EQ(seen.authed, c.admitted ? 1 : 0);
  if (!c.admitted) {
    EXPECT_TRUE(seen.peers.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Serve, Refusals,
    ::testing::Values(
        Refusal{"GateFull",
                [](ServeTest& t) {
                  // With 1 as the second limit, one waiting connection fills the share of its
                  // source. The release function in keep is never called, so the place is still
                  // taken when serve() asks for one.
                  t.opts.Gate = std::make_shared<Gate>(16, 1);
                  auto keep = t.opts.Gate->Enter("192.0.2.7:1");  // same source, other port
                  ASSERT_TRUE(keep.second);
                  t.helloV1();
                  t.conn->SetOpened(true);
                },
                6, "too many connections waiting", refused, "remote: viewer refused"},
        Refusal{"UnknownProtocol", [](ServeTest& t) { t.conn->protocol = "vorla/3"; t.helloV1(); }, 0,
                "session ended", [](const Error& e) { return !e.ok(); },
                "remote: peer negotiated the unknown protocol \"vorla/3\""},
        Refusal{"NoProtocol", [](ServeTest& t) { t.conn->protocol = ""; }, 0, "session ended",
                [](const Error& e) { return !e.ok(); },
                "remote: peer negotiated the unknown protocol \"\""},
        Refusal{"AckBeforeHelloV1",
                [](ServeTest& t) { ASSERT_FALSE(v1.writeAck(t.conn->control->toHost(), 1)); }, 0,
                "session ended", [](const Error& e) { return Is(e, ErrExpectedHello); },
                "remote: expected hello"},
        Refusal{"InputBeforeHelloV0",
                [](ServeTest& t) {
                  // No hello helper runs here, so the row has to select version 0 itself before it
                  // writes in that layout.
                  t.conn->protocol = "vorla";
                  ASSERT_FALSE(v0.writeInput(t.conn->control->toHost(), {1, 1, 2, 3, 0}));
                },
                0, "session ended", [](const Error& e) { return Is(e, ErrExpectedHello); },
                "remote: expected hello"},
        Refusal{"MalformedHelloV0",
                [](ServeTest& t) {
                  t.conn->protocol = "vorla";
                  // The first byte is the message type, and 9 is unknown. Version 0 ends the
                  // handshake on it, whereas a version 1 frame of type 9 is skipped, as a later
                  // test shows.
                  uint8_t junk[] = {9, 1, 2};
                  ASSERT_FALSE(t.conn->control->toHost().Write(junk));
                },
                0, "session ended", [](const Error& e) { return Is(e, proto::ErrUnknownType); },
                "proto: unknown message type"},
        Refusal{"HelloCutShort",
                [](ServeTest& t) {
                  // The header announces 12 payload bytes (12, 0, 0, 0, lowest byte first) and one
                  // follows. The stream then ends with eleven missing, which must be reported as
                  // an unexpected end and not as a viewer that left cleanly.
                  uint8_t part[] = {proto::TypeHello, 12, 0, 0, 0, 1};
                  ASSERT_FALSE(t.conn->control->toHost().Write(part));
                  t.conn->control->CloseFromViewer();
                },
                0, "session ended", [](const Error& e) { return Is(e, ErrUnexpectedEOF); }, nullptr},
        Refusal{"Untrusted", [](ServeTest& t) { t.verdict = Verdict::Untrusted; t.helloV1(); }, 1,
                "refused", refused, "remote: viewer refused"},
        Refusal{"BadCode", [](ServeTest& t) { t.verdict = Verdict::BadCode; t.helloV1(); }, 2,
                "refused", refused, nullptr},
        Refusal{"Locked", [](ServeTest& t) { t.verdict = Verdict::Locked; t.helloV0(); }, 4,
                "refused", refused, nullptr},
        // Version 2 says how long the lockout lasts (whole seconds, rounded up);
        // versions 0 and 1 keep their reason.
        Refusal{"LockedV2",
                [](ServeTest& t) {
                  t.verdict = Verdict::Locked;
                  // 57.2 s becomes retry-after=58. Rounding down would invite the viewer back
                  // while it is still locked out.
                  t.lockedFor = 57s + 200ms;
                  t.conn->protocol = "vorla/2";
                  t.helloV1();
                },
                4, "refused; retry-after=58", refused, nullptr},
        Refusal{"LockingBadCodeV2",
                [](ServeTest& t) {
                  // A wrong code can itself bring on the lockout. The close keeps code 2, for the
                  // bad code, and adds the waiting time, so the two facts stay separate.
                  t.verdict = Verdict::BadCode;
                  t.lockedFor = 60s;
                  t.conn->protocol = "vorla/2";
                  t.helloV1();
                },
                2, "refused; retry-after=60", refused, nullptr},
        Refusal{"LockedV1",
                [](ServeTest& t) {
                  t.verdict = Verdict::Locked;
                  // The lockout time is set here as well, to show that version 1 leaves it out of
                  // the reason.
                  t.lockedFor = 57s;
                  t.helloV1();
                },
                4, "refused", refused, nullptr},
        Refusal{"LockedV0",
                [](ServeTest& t) {
                  t.verdict = Verdict::Locked;
                  t.lockedFor = 57s;
                  t.helloV0();
                },
                4, "refused", refused, nullptr},
        Refusal{"NoCheck", [](ServeTest& t) { t.opts.Check = nullptr; t.helloV1(); }, 1, "refused",
                refused, nullptr},
        Refusal{"NoCertificate",
                [](ServeTest& t) {
                  // Without a certificate there is no fingerprint to judge, so the refusal has to
                  // come before Check. The replacement would verify anybody: if it were asked, the
                  // test would fail on the call and on the admission.
                  t.conn->certs.clear();
                  t.opts.Check = [](auto, auto, auto) -> trust::CheckResult {
                    ADD_FAILURE() << "Check asked without a fingerprint";
                    return {Verdict::Verified, Error()};
                  };
                  t.helloV1();
                },
                1, "refused", refused, nullptr},
        Refusal{"UnverifiedWhileStrict",
                [](ServeTest& t) {
                  // The verdict alone would let this viewer in; it is the strict setting that
                  // turns it away. The code is 7 instead of 1, so the viewer can tell this apart
                  // from being untrusted.
                  t.verdict = Verdict::Unverified;
                  t.strict = true;
                  t.helloV1();
                },
                7, "host requires verification", refused, "remote: viewer refused"},
        Refusal{"ScreenTooWide",
                [](ServeTest& t) {
                  // One pixel over the side limit with only 16385 pixels in all, so the limit on
                  // the side is what refuses it.
                  t.source = std::make_shared<Sized>(16385, 1);
                  t.helloV1();
                },
                0, "screen 16385x1 is outside what the protocol carries (at most 16384 px a side, 33554432 px in all)",
                [](const Error& e) { return Is(e, ErrScreenSize); },
                "screen 16385x1 is outside what the protocol carries (at most 16384 px a side, "
                "33554432 px in all)",
                true},
        Refusal{"ScreenTooLarge",
                [](ServeTest& t) {
                  // Both sides are within the limit, but 16384 x 2049 = 33570816 pixels, one row
                  // of 16384 over the total.
                  t.source = std::make_shared<Sized>(16384, 2049);
                  t.helloV1();
                },
                0, "screen 16384x2049 is outside what the protocol carries (at most 16384 px a side, 33554432 px in all)",
                [](const Error& e) { return Is(e, ErrScreenSize); }, nullptr, true},
        Refusal{"ScreenEmpty",
                [](ServeTest& t) {
                  // An empty screen passes both upper limits, since its area is 0, so it needs a
                  // lower bound of its own.
                  t.source = std::make_shared<Sized>(0, 100);
                  t.helloV1();
                },
                0, "screen 0x100 is outside what the protocol carries (at most 16384 px a side, 33554432 px in all)",
                [](const Error& e) { return Is(e, ErrScreenSize); }, nullptr, true},
        Refusal{"WelcomeNotWritable",
                [](ServeTest& t) {
                  // The welcome is the first thing the host writes, so this failure strikes after
                  // admission. Serve returns the stream's error unchanged, while the viewer sees
                  // the ordinary close.
                  t.conn->control->FailWrites(Error("fake: write failed"));
                  t.helloV1();
                },
                0, "session ended", [](const Error& e) { return e.message() == "fake: write failed"; },
                nullptr, true}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(ServeTest, GateRefusalComesBeforeAnyStreamAndAdmissionLeavesTheGate) {
  opts.Gate = std::make_shared<Gate>(16, 1);
  // This takes the only place open to the connection's own address. The refusal must then come
  // without a call to accept the control stream, so a viewer over the limit costs the host no
  // wait.
  auto [release, ok] = opts.Gate->Enter(conn->addr);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(Is(serve(), ErrViewerRefused));
  EXPECT_EQ(conn->AcceptCalls(), 0);

  release();
  // The refused connection is closed, so the second attempt needs a fresh one; the gate is the
  // same and has a place again after release().
  conn = std::make_shared<fakes::Conn>();
  helloV1();
  EXPECT_TRUE(Is(serve(), ErrCanceled));
  EXPECT_EQ(seen.gateAtPeer, 0) << "an admitted viewer no longer waits at the gate";
  EXPECT_EQ(opts.Gate->Count(), 0);
}

TEST_F(ServeTest, NoControlStreamEndsTheSessionAfterTenSeconds) {
  // The viewer never opens its stream, so Serve waits and has to run on a thread of its own while
  // the test moves the clock.
  conn->SetOpened(false);
  Error err;
  std::thread t([&] { err = serve(); });
  // The clock may move only once Serve is waiting. Advanced earlier, the ten seconds would be
  // counted from a later start and the session would still be waiting at the join.
  ASSERT_TRUE(conn->AwaitAccepting());
  clk->Advance(9999ms);
  // At 9.999 s the session must still be open; the next millisecond completes the ten seconds and
  // ends it.
  EXPECT_FALSE(conn->Cause().Ended());
  clk->Advance(1ms);
  t.join();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(conn->Cause().code, 0u);
  EXPECT_EQ(conn->Cause().reason, "session ended");
  EXPECT_EQ(gate->Count(), 0);
}

TEST_F(ServeTest, ContextEndWhileWaitingForTheControlStream) {
  conn->SetOpened(false);
  Error err;
  std::thread t([&] { err = serve(); });
  ASSERT_TRUE(conn->AwaitAccepting());
  // The clock does not move in this test, so only the context can end the wait, and the error is
  // ErrCanceled instead of ErrDeadlineExceeded.
  cancel();
  t.join();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.message();
  EXPECT_EQ(conn->Cause().reason, "session ended");
}

// ---- admission ----

TEST_F(ServeTest, AdmittedViewerIsRegisteredToldItsWelcomeAndCleanedUpAfter) {
  // Bit 5 is a capability this host does not offer, and bit 9 below is one added through the
  // options. They show which way each side's bits travel.
  const proto::Caps asks = proto::CapCursor | proto::Caps(1u << 5);
  opts.Caps = proto::Caps(1u << 9);
  checkErr = Error("trust: saving the paired devices failed");
  helloV1(asks, "laptop", "123456");
  EXPECT_TRUE(Is(serve(), ErrCanceled));

  EXPECT_EQ(seen.checks,
            (std::vector<std::string>{trust::Fingerprint(std::span<const uint8_t>(conn->certs[0])),
                                      "192.0.2.7:40000", "123456"}));
  EXPECT_THAT(seen.errors, ElementsAre("trust: saving the paired devices failed"))
      << "a Check error is reported; its verdict still decides";
  EXPECT_EQ(seen.authed, 1);
  ASSERT_EQ(seen.peers.size(), 1u);
  EXPECT_EQ(seen.peers[0].Version, 1);
  EXPECT_EQ(seen.peers[0].Name, "laptop");
  // The viewer's request is reported as it came, bit 5 included. The welcome further down carries
  // the host's own bits, 3 and bit 9, without echoing bit 5.
  EXPECT_EQ(seen.peers[0].Caps, asks);
  EXPECT_EQ(seen.liveAtPeer, 1u);
  EXPECT_EQ(sessions->Len(), 0u);

  proto::HostMsg m = fromHost();
  EXPECT_EQ(m.Type, proto::TypeWelcome);
  EXPECT_EQ(m.Welcome, (proto::WelcomeV1{1, proto::Caps(3 | (1u << 9)), 300, 200, "desk"}));
  // Clearing the deadline matters because the control reader goes on with the same stream: left in
  // place, it would cut the session off ten seconds after it began.
  EXPECT_THAT(conn->control->Deadlines(),
              ElementsAre(std::optional<TimePoint>(clk->Now() + 10s), std::nullopt))
      << "the hello is read under a 10 s deadline, which goes afterwards";
  EXPECT_EQ(conn->Cause().reason, "session ended");
  EXPECT_EQ(conn->Closes(), 1);
}

TEST_F(ServeTest, UnknownFrameBeforeTheHelloIsSkippedAndUnverifiedAdmittedWhenNotStrict) {
  verdict = Verdict::Unverified;
  uint8_t payload[] = {1, 2, 3};
  // The frame states its length, so the handshake can step over these three bytes and find the
  // hello behind them. An ack or input before the hello, by contrast, ends the session.
  ASSERT_FALSE(proto::WriteFrame(conn->control->toHost(), 9, payload));
  helloV1();
  EXPECT_TRUE(Is(serve(), ErrCanceled));
  EXPECT_EQ(seen.peers.size(), 1u);
  EXPECT_EQ(seen.liveAtPeer, 1u);
  // Turning strict drops it while it runs; by now it has left the registry.
  EXPECT_EQ(sessions->DropUnverified(7, "the host now requires verification"), 0);
}

TEST_F(ServeTest, VersionZeroViewerHasNoWelcomeNameOrCaps) {
  helloV0("pw");
  EXPECT_TRUE(Is(serve(), ErrCanceled));
  ASSERT_EQ(seen.peers.size(), 1u);
  EXPECT_EQ(seen.peers[0].Version, 0);
  EXPECT_EQ(seen.peers[0].Name, "");
  EXPECT_EQ(seen.peers[0].Caps, proto::Caps());
  EXPECT_EQ(seen.checks[2], "pw");
  // Reading a single byte is enough: had a welcome been written, its first byte would come back
  // instead of the close error.
  uint8_t b;
  EXPECT_TRUE(Is(conn->control->fromHost().Read({&b, 1}).error(), quic::ErrConnClosed))
      << "nothing was written before the close";
}

TEST_F(ServeTest, LargestScreenIsServed) {
  // 16384 x 2048 = 33554432, so the side and the total both sit exactly on their limits, and both
  // limits are inclusive.
  source = std::make_shared<Sized>(16384, 2048);
  helloV1();
  EXPECT_TRUE(Is(serve(), ErrCanceled));
  proto::HostMsg m = fromHost();
  EXPECT_EQ(m.Welcome.W, 16384);
  EXPECT_EQ(m.Welcome.H, 2048);
}

TEST_F(ServeTest, CapabilitiesFollowWhatSourceAndInjectorOffer) {
  auto synthetic = synth::NewScene(synth::Scene::Static, 256, 240);
  ASSERT_TRUE(synthetic.ok());
  std::shared_ptr<tile::Source> scene = std::move(*synthetic);
  // The expected bits add up from independent parts: 2 in every row, 1 more when the injector can
  // type, 12 more when the source is a desktop capture. A typing capture gives 2 + 1 + 12 = 15.
  struct {
    const char* name;
    std::shared_ptr<tile::Source> source;
    std::shared_ptr<input::Injector> injector;
    uint64_t want;
  } cases[] = {
      {"synthetic, typing", scene, typist, 3},
      {"capture, typing", std::make_shared<fakes::Desktop>(300, 200), typist, 15},
      {"synthetic, no typing", scene, std::make_shared<Mute>(), 2},
      {"capture, no typing", std::make_shared<fakes::Desktop>(300, 200), std::make_shared<Mute>(), 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn = std::make_shared<fakes::Conn>();
    // The previous round ended by cancelling the context and closing the connection. Both are
    // renewed for each case, or the next session would be over before it began.
    std::tie(ctx, cancel) = WithCancel(Context());
    source = c.source;
    injector = c.injector;
    helloV1();
    EXPECT_TRUE(Is(serve(), ErrCanceled));
    EXPECT_EQ(fromHost().Welcome.Caps.bits, c.want);
  }
}

TEST_F(ServeTest, PointerIsDrawnOnlyForAVersionOneHelloThatAsksForIt) {
  struct {
    const char* name;
    int version;
    proto::Caps caps;
    bool want;
  } cases[] = {
      {"version 0", 0, {}, false},
      {"version 1 without cursor", 1, proto::CapText, false},
      {"version 1 with cursor", 1, proto::CapCursor, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn = std::make_shared<fakes::Conn>();
    std::tie(ctx, cancel) = WithCancel(Context());
    auto desk = std::make_shared<fakes::Desktop>(300, 200);
    source = desk;
    if (c.version == 0) {
      helloV0();
    } else {
      helloV1(c.caps);
    }
    EXPECT_TRUE(Is(serve(), ErrCanceled));
    // Matching the whole list also requires that the pointer was set exactly once in the session,
    // including when it was turned off.
    EXPECT_THAT(desk->Cursor(), ElementsAre(c.want));
  }
}

// The clipboard crosses a way only in version 2, when the host has a clipboard and
// allows that way and the viewer's hello asked for it.
TEST_F(ServeTest, ClipboardWaysAreWhatBothSidesAllow) {
  const proto::Caps both = proto::CapClipToViewer | proto::CapClipFromViewer;
  // The granted ways are the overlap of share and asked: {true, false} with both asked leaves only
  // the way to the viewer. No clipboard, or version 1, reduces that to nothing.
  const struct {
    const char* name;
    int version;
    ClipShare share;
    proto::Caps asked;
    bool hasClipboard;
    proto::Caps want;
  } cases[] = {
      {"both", 2, {true, true}, both, true, both},
      {"the host shares to the viewer only", 2, {true, false}, both, true, proto::CapClipToViewer},
      {"the host takes the viewer's only", 2, {false, true}, both, true, proto::CapClipFromViewer},
      {"the viewer asks for the host's only", 2, {true, true}, proto::CapClipToViewer, true, proto::CapClipToViewer},
      {"the viewer asks for none", 2, {true, true}, {}, true, {}},
      {"the host shares none", 2, {}, both, true, {}},
      {"the host has no clipboard", 2, {true, true}, both, false, {}},
      {"version 1", 1, {true, true}, both, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn = std::make_shared<fakes::Conn>();
    conn->protocol = c.version == 2 ? "vorla/2" : "vorla/1";
    std::tie(ctx, cancel) = WithCancel(Context());
    opts.Clipboard = c.hasClipboard ? std::make_shared<Pasteboard>() : nullptr;
    opts.ClipboardShare = c.share;
    helloV1(c.asked);
    EXPECT_TRUE(Is(serve(), ErrCanceled));
    const proto::Caps got = fromHost(c.version == 2 ? static_cast<const codec&>(v2) : v1).Welcome.Caps;
    // The welcome also carries bits for pictures and typing, so both sides are masked down to the
    // two clipboard bits.
    EXPECT_EQ(got.bits & both.bits, c.want.bits);
  }
}

// A screen that changed while no viewer was connected is found by the Refresh of
// the handshake; the injector must hear of it like any later change.
TEST_F(ServeTest, ChangeFoundAtTheStartReachesOnSourceChanged) {
  auto desk = std::make_shared<fakes::Desktop>(300, 200);
  source = desk;
  helloV1();
  EXPECT_TRUE(Is(serve(), ErrCanceled));
  // The first session is the control: a screen that kept its size must not be reported as changed.
  EXPECT_TRUE(seen.changes.empty()) << "nothing changed";

  // The change falls between two sessions, when no pump is running to notice it. The new width
  // must already be in the welcome, so the refresh has to come before the welcome is written.
  desk->Change(400, 300);
  conn = std::make_shared<fakes::Conn>();
  std::tie(ctx, cancel) = WithCancel(Context());
  helloV1();
  EXPECT_TRUE(Is(serve(), ErrCanceled));
  EXPECT_THAT(seen.changes, ElementsAre(std::pair(400, 300)));
  EXPECT_EQ(fromHost().Welcome.W, 400);
}

// ---- running sessions ----

// Runs Serve in a task of its own.
class Running {
 public:
  // err_ is declared before t_ so that it is constructed before the new thread can assign to it.
  // Swapping the two members would break that.
  explicit Running(ServeTest& t) : t_([this, &t] { err_ = t.serve(); }) {}
  ~Running() {
    // Wait may have joined already, and joining twice is an error. Without a Wait, the join here
    // keeps the fixture alive until Serve has stopped using it.
    if (t_.joinable()) t_.join();
  }
  // The join makes err_ readable without a lock. Call this once, after something has been done to
  // end the session.
  Error Wait() {
    t_.join();
    return err_;
  }

 private:
  Error err_;
  std::thread t_;
};

class SessionTest : public ServeTest {
 public:
  // Sessions here run on after admission, so each test must end its own by cancelling, closing or
  // breaking the stream.
  SessionTest() { endAtPeer = false; }

  // Lets the pump reach its next tick and waits until it is waiting again.
  void tick() {
    // The pump must be waiting before its deadline is read, or there may be none yet. Moving
    // exactly to that deadline gives one turn, and the second wait returns when the pump is back
    // on the clock, so its update can be inspected.
    ASSERT_TRUE(clk->AwaitBlocked(1));
    std::optional<TimePoint> next = clk->NextDeadline();
    ASSERT_TRUE(next.has_value());
    clk->AdvanceTo(*next);
    ASSERT_TRUE(clk->AwaitBlocked(1));
  }
  void send(const proto::Input& in) { ASSERT_FALSE(v1.writeInput(conn->control->toHost(), in)); }
};

TEST_F(SessionTest, PicturesAcksInputsAndTheViewersGoodbye) {
  auto screen = std::make_shared<fakes::Screen>(300, 200);
  source = screen;
  // The controller is given the test's clock, so its timing follows the same virtual time as the
  // pump.
  opts.InputController = std::make_shared<InputController>(typist, [this] { return clk->Now(); });
  // Atomic because OnInput is called while the session runs on other threads and the test reads
  // the count meanwhile.
  std::atomic<int> inputs{0};
  opts.OnInput = [&] { ++inputs; };
  helloV1();
  Running run(*this);
  EXPECT_EQ(fromHost().Type, proto::TypeWelcome);

  tick();
  ASSERT_EQ(conn->Updates().size(), 1u);
  tile::Frame picture;
  fakes::Seen first = fakes::ViewUpdate(conn->Updates()[0]->bytes, picture);
  EXPECT_EQ(first.header, (proto::PictureHeader{1, 300, 200}));
  // The first update has to carry the whole screen, since the viewer starts with nothing: drawn
  // onto an empty frame, it must equal the source pixel for pixel.
  EXPECT_EQ(picture.Pix, screen->Picture().Pix);

  // Tile 6 changes while update 1 is unacknowledged. The next tick may not send it, but the change
  // must be kept: it is the only tile of update 2 after the ack.
  screen->Paint(6);
  tick();
  EXPECT_EQ(conn->Updates().size(), 1u) << "update 1 is not acknowledged yet";
  ASSERT_FALSE(v1.writeAck(conn->control->toHost(), 1));
  // Waits until the reader has taken the ack off the stream. Otherwise the next tick could come
  // first and still find update 1 in flight.
  ASSERT_TRUE(conn->control->AwaitDrained());
  tick();
  ASSERT_EQ(conn->Updates().size(), 2u);
  EXPECT_THAT(fakes::ViewUpdate(conn->Updates()[1]->bytes, picture).tiles, ElementsAre(6));

  // The button is pressed and never released by the viewer, which sets up the last check of this
  // test.
  send({5, proto::KindButtonDown, 10, 20, 0});
  ASSERT_FALSE(v1.writeText(conn->control->toHost(), 6, "hi"));
  proto::HostMsg r1 = fromHost(), r2 = fromHost();
  EXPECT_EQ(std::pair(r1.OpID, r1.Status), std::pair(uint64_t{5}, proto::StatusApplied));
  EXPECT_EQ(std::pair(r2.OpID, r2.Status), std::pair(uint64_t{6}, proto::StatusApplied));
  EXPECT_EQ(inputs.load(), 2);
  EXPECT_THAT(typist->Texts(), ElementsAre("hi"));

  conn->control->CloseFromViewer();
  EXPECT_FALSE(run.Wait()) << "the viewer went away cleanly";
  EXPECT_EQ(conn->Cause().code, 0u);
  EXPECT_EQ(conn->Cause().reason, "session ended");
  EXPECT_EQ(sessions->Len(), 0u);
  // The second input comes from the host itself: op id 0 and no position, so the button is
  // released wherever the pointer is. Without it the desktop would keep a held button after the
  // viewer has gone.
  EXPECT_THAT(typist->Inputs(),
              ElementsAre(input::Input{5, proto::KindButtonDown, 10, 20, 0},
                          input::Input{0, proto::KindButtonUp, proto::NoPosition, proto::NoPosition, 0}))
      << "the held button is let go on the way out";
}

TEST_F(SessionTest, InputWakesAnIdlePumpAtOnce) {
  // Two captures a second is a period of 500 ms, the interval the pump must have slowed down to
  // after three seconds without changes or input.
  opts.IdleFPS = 2;
  auto screen = std::make_shared<fakes::Screen>(300, 200);
  source = screen;
  helloV1();
  Running run(*this);
  fromHost();
  tick();
  ASSERT_FALSE(v1.writeAck(conn->control->toHost(), 1));
  ASSERT_TRUE(conn->control->AwaitDrained());
  const TimePoint sent = clk->Now();
  while (clk->Now() < sent + 3s) tick();
  ASSERT_TRUE(clk->AwaitBlocked(1));
  EXPECT_EQ(*clk->NextDeadline() - clk->Now(), 500ms) << "idle";

  const int grabs = screen->Grabs();
  send({0, proto::KindMove, 1, 1, 0});
  ASSERT_TRUE(conn->control->AwaitDrained());
  ASSERT_TRUE(clk->AwaitBlocked(1));
  EXPECT_EQ(screen->Grabs(), grabs + 1) << "captured at once, without the clock moving";
  // The input also raises the pace: the next capture is due in 100 ms, not in another 500.
  EXPECT_EQ(*clk->NextDeadline() - clk->Now(), 100ms);
  cancel();
  EXPECT_TRUE(Is(run.Wait(), ErrCanceled));
}

TEST_F(SessionTest, EndsWithTheReadersErrorOrQuietlyWithThePeersClose) {
  {
    helloV1();
    Running run(*this);
    fromHost();
    uint8_t junk[] = {proto::TypeAck, 9, 0, 0, 0};  // an ack frame announcing 9 bytes, cut short
    // The length promises 9 bytes and none follow, so closing here leaves a message unfinished.
    // That is an error, unlike a close between messages.
    ASSERT_FALSE(conn->control->toHost().Write(junk));
    conn->control->CloseFromViewer();
    Error err = run.Wait();
    EXPECT_TRUE(Is(err, ErrUnexpectedEOF)) << err.message();
    EXPECT_EQ(conn->Cause().reason, "session ended");
  }
  {
    // The context is still good, since the first session ended through its reader and not by
    // cancellation; only the connection has to be replaced.
    conn = std::make_shared<fakes::Conn>();
    helloV1();
    Running run(*this);
    fromHost();
    // Waiting for the pump first makes sure that the peer's close meets a running session and not
    // one still in its handshake.
    ASSERT_TRUE(clk->AwaitBlocked(1));
    conn->CloseByPeer(0, "");
    EXPECT_FALSE(run.Wait());
    EXPECT_EQ(conn->Closes(), 2) << "the final close still runs (and changes nothing)";
    EXPECT_TRUE(conn->Cause().remote);
  }
}

class ClipboardSession : public SessionTest {
 public:
  // Version 2, a clipboard and both ways are in place here; each test still has to ask for the
  // ways in its hello, or none is granted.
  ClipboardSession() {
    conn->protocol = "vorla/2";
    opts.Clipboard = board;
    opts.ClipboardShare = {true, true};
  }
  // Sends text from the viewer in the pieces its sender makes.
  void offer(const std::string& text) {
    clipSender s;
    ASSERT_TRUE(s.offer(text));
    while (std::optional<clipSender::piece> p = s.next()) {
      ASSERT_FALSE(v2.writeClip(conn->control->toHost(), false, p->total, p->offset, p->bytes));
    }
  }
  // The next message from the host, clipboard texts put together.
  proto::HostMsg next() {
    for (;;) {
      proto::HostMsg m = fromHost(v2);
      if (m.Type != proto::TypeHostClip) return m;
      clipReceiver::outcome o = in.take(std::move(m.Clip));
      EXPECT_FALSE(o.err) << o.err.message();
      if (o.text) {
        proto::HostMsg t;
        t.Type = proto::TypeHostClip;
        t.Clip.Bytes = std::move(*o.text);
        return t;
      }
    }
  }
  std::string nextText() {
    proto::HostMsg m = next();
    EXPECT_EQ(m.Type, proto::TypeHostClip);
    return m.Clip.Bytes;
  }
  std::shared_ptr<Pasteboard> board = std::make_shared<Pasteboard>();
  clipReceiver in;
};

// Texts cross both ways, in pieces, between the other messages; the text the
// viewer sent does not come back when the desktop takes it, and a text the host
// holds from the viewer already is not sent again.
TEST_F(ClipboardSession, TextsCrossBothWaysAndNeverComeBack) {
  helloV1(proto::CapClipToViewer | proto::CapClipFromViewer);
  Running run(*this);
  ASSERT_EQ(next().Type, proto::TypeWelcome);

  std::string big;
  for (int i = 0; big.size() < 40000; i++) big += "line " + std::to_string(i) + "\n";
  offer(big);
  // The input queues behind the text on the same stream, so its receipt is also proof that the
  // reader has got past every piece.
  ASSERT_FALSE(v2.writeInput(conn->control->toHost(), {7, proto::KindMove, 1, 1, 0}));
  ASSERT_TRUE(conn->control->AwaitDrained());
  ASSERT_EQ(board->SetTexts().size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print both 40000-byte texts.
  EXPECT_TRUE(board->SetTexts()[0] == big);

  // If this text were sent back, it would arrive ahead of the next one and fail the comparison
  // below. Without that check a text could bounce between the two clipboards.
  board->Copy(big);  // the desktop holds the viewer's text: nothing to send
  board->Copy("from the host \xE2\x82\xAC");
  proto::HostMsg receipt = next();
  EXPECT_EQ(receipt.Type, proto::TypeReceipt);
  EXPECT_EQ(receipt.OpID, 7u);
  EXPECT_EQ(nextText(), "from the host \xE2\x82\xAC") << "and not the viewer's text first";

  // Three full pieces and one byte more, so the text needs a fourth piece and the last one is
  // nearly empty.
  const std::string longer(3 * proto::MaxClipPiece + 1, 'h');
  board->Copy(longer);
  EXPECT_TRUE(nextText() == longer);
  // Whatever the desktop's clipboard gives, what crosses keeps the wire's rules:
  // lines end in LF, and a text that may not cross stays home.
  board->Copy(std::string(proto::MaxClipText + 1, 'x'));
  // The byte FF cannot occur in UTF-8. This text and the oversized one before it are dropped
  // without a report, which the empty error list at the end confirms; the next text to arrive is
  // the third.
  board->Copy("a\xFF");
  board->Copy("windows\r\nlines");
  EXPECT_EQ(nextText(), "windows\nlines");
  cancel();
  EXPECT_TRUE(Is(run.Wait(), ErrCanceled));
  // Serve has returned, so a listener left on the clipboard would now be calling into a session
  // that is gone.
  board->Copy("after the session");  // nobody hears it any more
  EXPECT_THAT(seen.errors, ::testing::IsEmpty());
}

// What the host refuses is reported and the session goes on: a text over the
// limit, one that is not UTF-8, and any text at all when the viewer's way was
// not granted (told once).
TEST_F(ClipboardSession, RefusedTextsAreReportedAndTheSessionGoesOn) {
  helloV1(proto::CapClipToViewer | proto::CapClipFromViewer);
  Running run(*this);
  ASSERT_EQ(next().Type, proto::TypeWelcome);
  // Both pieces belong to one text that is a byte over the limit. The first is refused with an
  // error, and the second must be passed over quietly: the list below has a single entry for the
  // two.
  ASSERT_FALSE(v2.writeClip(conn->control->toHost(), false, proto::MaxClipText + 1, 0, "x"));
  ASSERT_FALSE(v2.writeClip(conn->control->toHost(), false, proto::MaxClipText + 1, 1, "y"));
  // The invalid byte is the fifth, after "bad" and a space, hence "byte 5 of 5" in the report. The
  // good text that follows shows that a refusal leaves the receiver ready for the next one.
  offer("bad \xFF");
  offer("good");
  // The receipt for this input marks the point where everything sent before it has been handled,
  // so the checks need no waiting of their own.
  ASSERT_FALSE(v2.writeInput(conn->control->toHost(), {8, proto::KindMove, 1, 1, 0}));
  EXPECT_EQ(next().OpID, 8u);
  EXPECT_THAT(board->SetTexts(), ElementsAre("good"));
  {
    // The session is still running and may report more errors, so the list is read under its lock.
    std::lock_guard lk(seen.mu);
    EXPECT_THAT(seen.errors,
                ElementsAre("remote: the viewer's clipboard text was refused: remote: a clipboard text of 1048577 "
                            "bytes is over the 1 MiB limit (1048576 bytes)",
                            "remote: the viewer's clipboard text was refused: clipboard: the text is not UTF-8 "
                            "(byte 5 of 5)"));
  }
  cancel();
  EXPECT_TRUE(Is(run.Wait(), ErrCanceled));

  // The host takes no text from this viewer.
  conn = std::make_shared<fakes::Conn>();
  conn->protocol = "vorla/2";
  std::tie(ctx, cancel) = WithCancel(Context());
  opts.ClipboardShare = {true, false};
  // The first session has been joined, so nothing else touches the list and it can be cleared
  // without the lock.
  seen.errors.clear();
  helloV1(proto::CapClipToViewer | proto::CapClipFromViewer);
  Running again(*this);
  ASSERT_EQ(next().Type, proto::TypeWelcome);
  // Two texts are sent but one report is expected: a viewer that keeps sending cannot fill the
  // host's log.
  offer("one");
  offer("two");
  ASSERT_FALSE(v2.writeInput(conn->control->toHost(), {9, proto::KindMove, 1, 1, 0}));
  EXPECT_EQ(next().OpID, 9u);
  // The clipboard object is shared with the first session, so "good" is left from there; neither
  // "one" nor "two" may have been added.
  EXPECT_THAT(board->SetTexts(), ElementsAre("good"));
  {
    std::lock_guard lk(seen.mu);
    EXPECT_THAT(seen.errors,
                ElementsAre("remote: the viewer sent its clipboard, which this session did not grant; dropped"));
  }
  cancel();
  EXPECT_TRUE(Is(again.Wait(), ErrCanceled));
}

// A version-1 session never carries the clipboard: the host's texts stay home and
// a viewer's clipboard frames are passed by.
TEST_F(ClipboardSession, VersionOneCarriesNone) {
  conn->protocol = "vorla/1";
  helloV1(proto::CapClipToViewer | proto::CapClipFromViewer);
  Running run(*this);
  ASSERT_EQ(fromHost().Type, proto::TypeWelcome);
  board->Copy("stays home");
  // A version 2 frame in a version 1 session is a type the reader does not know. It is stepped
  // over without an error, and the input behind it is still answered.
  ASSERT_FALSE(v2.writeClip(conn->control->toHost(), false, 3, 0, "abc"));
  ASSERT_FALSE(v1.writeInput(conn->control->toHost(), {4, proto::KindMove, 1, 1, 0}));
  proto::HostMsg r = fromHost();
  // The receipt must be the first message after the welcome, which shows that the text copied on
  // the host was not sent ahead of it.
  EXPECT_EQ(r.Type, proto::TypeReceipt);
  EXPECT_EQ(r.OpID, 4u);
  EXPECT_THAT(board->SetTexts(), ::testing::IsEmpty());
  cancel();
  EXPECT_TRUE(Is(run.Wait(), ErrCanceled));
  EXPECT_THAT(seen.errors, ::testing::IsEmpty());
}

// The control reader uses the session's injector: Serve must not return while it
// still runs, even when it is in the middle of an input as the session ends.
TEST_F(SessionTest, ServeReturnsOnlyAfterItsReaderHasStopped) {
  class Slow final : public input::Injector {
   public:
    explicit Slow(fakes::Conn& c) : c_(c) {}
    Error Inject(const input::Input&) override {
      entered.Fire();
      // This sets an order for Serve: it has to close the connection before it waits for its
      // reader. The other way round, the reader would wait for the close and Serve for the reader,
      // for good.
      c_.AwaitEnded();  // the session's final close lets it go
      done = true;
      return Error();
    }
    Signal entered;
    std::atomic<bool> done{false};

   private:
    fakes::Conn& c_;
  };
  auto slow = std::make_shared<Slow>(*conn);
  injector = slow;
  helloV1();
  bool doneAtReturn = false;
  std::thread t([&] {
    (void)serve();
    // Sampled on Serve's own thread directly after its return. Checked only after the join below,
    // a reader that finished a little late could go unnoticed.
    doneAtReturn = slow->done;
  });
  fromHost();
  send({1, proto::KindMove, 3, 4, 0});
  // Cancelling must wait until the injector has been entered, or the session could end with no
  // input under way. The limit of 10 s is real time, since the test's manual clock stands still.
  ASSERT_TRUE(slow->entered.Wait(Context(), Clock::now() + 10s));
  cancel();
  t.join();
  EXPECT_TRUE(doneAtReturn);
}

}  // namespace
}  // namespace vl::remote
