#include "hostd/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/sys.h"
#include "fsutil/platform.h"
#include "testsupport/identity.h"

namespace vl::hostd {
namespace {

using namespace std::chrono_literals;
using quic::CloseCause;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Long enough that only a real fault makes a wait run out.
constexpr Duration patience = 20s;

const std::string fpA(64, 'a');
const std::string fpB(64, 'b');

// Keeps every event and lets a test wait for one.
class recorder final : public Emitter {
 public:
  void Emit(const Event& ev) override {
    {
      std::lock_guard lk(mu_);
      evs_.push_back(ev);
    }
    cv_.notify_all();
  }
  // The first event from index `from` on that matches; fails the test after patience.
  Event waitFor(const std::function<bool(const Event&)>& match, size_t from = 0) {
    std::unique_lock lk(mu_);
    std::optional<Event> got;
    cv_.wait_for(lk, patience, [&] {
      for (size_t i = from; i < evs_.size(); ++i) {
        if (match(evs_[i])) {
          got = evs_[i];
          return true;
        }
      }
      return false;
    });
    if (!got) {
      ADD_FAILURE() << "no such event";
      return Event();
    }
    return *got;
  }
  Event waitEvent(std::string_view name, size_t from = 0) {
    return waitFor([&](const Event& e) { return e.Event == name; }, from);
  }
  std::vector<Event> all() const {
    std::lock_guard lk(mu_);
    return {evs_.begin(), evs_.end()};
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return evs_.size();
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : all()) {
      if (e.Event == name) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> evs_;
};

// A viewer connection without a network: who the viewer is, what it offers, and
// how the connection ended.
class fakeConn final : public remote::Conn {
 public:
  fakeConn(std::string fp, std::string addr, std::string name = "viewer")
      : fp(std::move(fp)), addr(std::move(addr)), name(std::move(name)) {}
  const std::string fp, addr, name;

  std::string RemoteAddr() const override { return addr; }
  void CloseWithError(uint64_t code, std::string_view reason) override { end(code, reason, false); }
  CloseCause Cause() const override {
    std::lock_guard lk(mu_);
    return cause_;
  }
  // The viewer closes the connection.
  void PeerClose(uint64_t code, std::string_view reason) { end(code, reason, true); }
  bool WaitEnded(const Context& ctx) {
    std::unique_lock lk(mu_);
    return ctx.Wait(cv_, lk, [&] { return cause_.Ended(); }, Clock::now() + patience);
  }

 private:
  void end(uint64_t code, std::string_view reason, bool remote) {
    {
      std::lock_guard lk(mu_);
      if (cause_.Ended()) return;
      cause_.kind = CloseCause::Kind::Application;
      cause_.code = code;
      cause_.reason = std::string(reason);
      cause_.remote = remote;
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  CloseCause cause_;
};

// What the session server does for the supervisor, in brief: admission through
// Check and Sessions, the active input state with OnAuthed, OnPeer, then a session
// that lasts until its connection ends or the run context does.
Error fakeServe(const Context& ctx, std::shared_ptr<remote::Conn> conn, std::shared_ptr<tile::Source>,
                std::shared_ptr<input::Injector>, std::shared_ptr<input::Dedup>, remote::Options o,
                std::function<void()> onEnd) {
  auto* f = static_cast<fakeConn*>(conn.get());
  trust::CheckResult r = o.Check(f->fp, f->addr, "");
  if (!trust::Admitted(r.verdict)) {
    conn->CloseWithError(static_cast<uint64_t>(r.verdict == trust::Verdict::Locked ? 4 : 1), "refused");
    return remote::ErrViewerRefused;
  }
  auto [remove, ok] = o.Sessions->add(conn, r.verdict == trust::Verdict::Unverified);
  if (!ok) {
    conn->CloseWithError(7, "host requires verification");
    return remote::ErrViewerRefused;
  }
  auto state = std::make_shared<remote::sessionInputState>(o.InputController);
  (void)state->Activate(o.OnAuthed);
  o.OnPeer(remote::PeerInfo{1, f->name, {}});
  o.OnFrame(1, 100);
  o.OnInput();
  f->WaitEnded(ctx);
  if (onEnd) onEnd();
  state.reset();
  remove();
  conn->CloseWithError(0, "session ended");
  return f->Cause().ToError();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = sys::MakeTempDir("vl-hostd-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override {
    if (host) {
      host->Stop("test over");
      host->Wait();
      host.reset();
    }
    (void)sys::RemoveAll(dir_);
  }

  Config config(bool noAuth = false) {
    auto pb = PatternBackend(synth::Scene::Static, 256, 240, nullptr);
    EXPECT_TRUE(pb.ok());
    Config c;
    c.Listen = "127.0.0.1:0";
    c.StateDir = dir_;
    c.NoAuth = noAuth;
    c.Version = "test";
    c.Backend = pb->backend;
    c.Backend.Close = [this] { backendClosed = true; };
    return c;
  }
  void start(Config c) {
    ConnServer s;
    s.serve = [this](const Context& ctx, std::shared_ptr<remote::Conn> conn, std::shared_ptr<tile::Source> src,
                     std::shared_ptr<input::Injector> inj, std::shared_ptr<input::Dedup> d, remote::Options o) {
      return fakeServe(ctx, conn, src, inj, d, std::move(o), [this] {
        if (backendClosed) closedTooEarly = true;
      });
    };
    s.fingerprint = [](const remote::Conn& c) { return static_cast<const fakeConn&>(c).fp; };
    auto h = Host::New(em, std::move(c), s);
    ASSERT_TRUE(h.ok()) << h.error().message();
    host = std::move(*h);
    host->Start(Context());
    em->waitEvent("ready");
  }
  // A viewer that connects and is admitted (or refused); waits for the outcome.
  std::shared_ptr<fakeConn> connect(const std::string& fp, const std::string& addr) {
    auto c = std::make_shared<fakeConn>(fp, addr);
    size_t from = em->size();
    host->startServe(c);
    em->waitFor([&](const Event& e) { return (e.Event == "connected" || e.Event == "denied") && e.Addr == addr; },
                from);
    return c;
  }
  Event handle(const std::string& line) {
    size_t from = em->size();
    host->Handle(line);
    return em->waitFor([](const Event& e) { return e.Event != "disconnected"; }, from);
  }
  std::string trustedFile() {
    std::ifstream f(fsutil::Join(dir_, "trusted.json"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string dir_;
  // Outlives the host, which the fixture may stop only after a test has failed.
  ManualTime fakeTime;
  std::shared_ptr<recorder> em = std::make_shared<recorder>();
  std::shared_ptr<Host> host;
  std::atomic<bool> backendClosed{false}, closedTooEarly{false};
};

TEST_F(HostTest, CommandsAnswerWithOneEventWithinTheirBounds) {
  start(config());
  const struct {
    std::string line, event, id, errorCode, message;
  } cases[] = {
      {R"({"cmd":"fps","value":0,"id":1})", "error", "1", "bad-argument", "value must be from 1 to 60"},
      {R"({"cmd":"fps","value":61})", "error", "", "bad-argument", "value must be from 1 to 60"},
      {R"({"cmd":"fps"})", "error", "", "bad-argument", "value must be from 1 to 60"},
      {R"({"cmd":"fps","value":60,"id":"f"})", "status", "f", "", ""},
      {R"({"cmd":"mode","mode":"Strict"})", "error", "", "bad-argument", "mode must be \"strict\" or \"open\""},
      {R"({"cmd":"pair","seconds":3601,"id":2})", "error", "2", "bad-argument", "seconds must be from 1 to 3600"},
      {R"({"cmd":"pair","seconds":-1})", "error", "", "bad-argument", "seconds must be from 1 to 3600"},
      {R"({"cmd":"pair","seconds":99999999999})", "error", "", "bad-argument", "seconds must be from 1 to 3600"},
      {R"({"cmd":"pair-cancel","id":"pc"})", "pairing", "pc", "", ""},
      {R"({"cmd":"status","schema":1})", "status", "", "", ""},
      {R"({"cmd":"status","schema":2,"id":"s"})", "error", "s", "unsupported-schema",
       "this host speaks control schema 1, the controller asked for 2"},
      {R"({"cmd":"","id":3})", "error", "3", "bad-command", "a command has a \"cmd\""},
      {"null", "error", "", "bad-command", "a command has a \"cmd\""},
      {R"({"cmd":"Status"})", "error", "", "unknown-command", "no command called \"Status\""},
      {R"({"cmd":"untrust","fingerprint":"  "})", "error", "", "bad-argument", "untrust needs a fingerprint"},
      {R"({"cmd":"untrust","fingerprint":")" + fpA + R"("})", "error", "", "not-found",
       "no paired device has that fingerprint"},
      {R"({"cmd":"untrust-all","id":4})", "status", "4", "", ""},
  };
  for (const auto& c : cases) {
    Event e = handle(c.line);
    EXPECT_EQ(e.Event, c.event) << c.line;
    EXPECT_EQ(e.ID, c.id) << c.line;
    EXPECT_EQ(e.ErrorCode, c.errorCode) << c.line;
    EXPECT_EQ(e.Message, c.message) << c.line;
  }
  // Lines that cannot be read: the id is still echoed when it can be read.
  Event e = handle(R"({"cmd":"fps","value":"7","id":9})");
  EXPECT_EQ(e.ErrorCode, "bad-json");
  EXPECT_EQ(e.ID, "9");
  EXPECT_THAT(e.Message, ::testing::StartsWith("not a command: "));
  e = handle(R"({"cmd":"status","id":true})");
  EXPECT_EQ(e.ErrorCode, "bad-json");
  EXPECT_EQ(e.ID, "");
}

// A desktop clipboard whose problems a test makes up.
class troubledClipboard final : public clipboard::Clipboard {
 public:
  Error Set(std::string text) override {
    std::lock_guard lk(mu);
    texts.push_back(std::move(text));
    return Error();
  }
  void Close() override { silence(); }
  void trouble(const Error& err) { report(err); }
  std::mutex mu;
  std::vector<std::string> texts;
};

// The ways the clipboard crosses show in ready and in status ("none" whenever
// the backend has no clipboard); the "clipboard" command puts a text on the
// host's clipboard as if copied there, and is refused when the host shares none
// or the text may not cross.
TEST_F(HostTest, ClipboardSettingShowsAndTheCommandSetsIt) {
  const struct {
    remote::ClipShare share;
    bool backendHasOne;
    std::string shown;
  } cases[] = {
      {{true, true}, true, "both"},
      {{true, false}, true, "to-viewer"},
      {{false, true}, true, "from-viewer"},
      {{}, true, "none"},
      {{true, true}, false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    em = std::make_shared<recorder>();
    Config cfg = config();
    auto clip = std::make_shared<troubledClipboard>();
    cfg.Backend.Clipboard = c.backendHasOne ? clip : nullptr;
    cfg.Clipboard = c.share;
    start(std::move(cfg));
    EXPECT_EQ(em->waitEvent("ready").Clipboard, c.shown);
    EXPECT_EQ(handle(R"({"cmd":"status"})").Clipboard, c.shown);
    Event e = handle(R"({"cmd":"clipboard","text":"from the controller","id":"c"})");
    if (c.shown == "none") {
      EXPECT_EQ(e.ErrorCode, "clipboard-off");
      EXPECT_THAT(clip->texts, IsEmpty());
    } else {
      EXPECT_EQ(e.Event, "ack");
      EXPECT_THAT(clip->texts, ElementsAre("from the controller"));
    }
    EXPECT_EQ(e.ID, "c");
    host->Stop("next case");
    host->Wait();
    host.reset();
  }

  em = std::make_shared<recorder>();
  Config cfg = config();
  cfg.Clipboard = {true, true};
  start(std::move(cfg));
  const struct {
    std::string line, message;
  } refused[] = {
      {R"({"cmd":"clipboard"})", "clipboard needs a text"},
      {R"({"cmd":"clipboard","text":""})", "clipboard needs a text"},
      {R"({"cmd":"clipboard","text":"a\u0000b"})", "clipboard: the text holds a NUL character (byte 2 of 3)"},
  };
  for (const auto& r : refused) {
    Event e = handle(r.line);
    EXPECT_EQ(e.ErrorCode, "bad-argument") << r.line;
    EXPECT_EQ(e.Message, r.message) << r.line;
  }
  // The test mode's clipboard logs what it took.
  EXPECT_EQ(handle(R"({"cmd":"clipboard","text":"ok"})").Event, "ack");
  auto* logged = dynamic_cast<logsink::Clipboard*>(host->config().Backend.Clipboard.get());
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->Text(), "ok");
}

// What the desktop's clipboard holds that cannot cross reaches the controller as a
// warning, until the host has stopped.
TEST_F(HostTest, ClipboardTroubleIsAWarning) {
  Config cfg = config();
  auto clip = std::make_shared<troubledClipboard>();
  cfg.Backend.Clipboard = clip;
  cfg.Clipboard = {true, true};
  start(std::move(cfg));
  const size_t from = em->size();
  clip->trouble(Error("clipboard: the text copied on this desktop is over the 1 MiB limit (2000000 bytes); it is not shared"));
  Event w = em->waitEvent("warning", from);
  EXPECT_EQ(w.Message,
            "clipboard: the text copied on this desktop is over the 1 MiB limit (2000000 bytes); it is not shared");
  host->Stop("done");
  host->Wait();
  const size_t after = em->size();
  clip->trouble(Error("clipboard: too late"));
  EXPECT_EQ(em->size(), after);
}

TEST_F(HostTest, CommandAnswersCarryTheirValues) {
  start(config());
  Event e = handle(R"({"cmd":"fps","value":60})");
  EXPECT_EQ(e.FPS, 60);
  EXPECT_EQ(host->captureFPS(), 60);  // taken up at the next pacing decision

  e = handle(R"({"cmd":"pair"})");
  EXPECT_EQ(e.ExpiresIn, 300);
  // (Not a regular expression: GoogleTest's on Windows has no counted repeats.)
  EXPECT_EQ(e.Code.size(), 6u) << e.Code;
  EXPECT_EQ(e.Code.find_first_not_of("0123456789"), std::string::npos) << e.Code;
  EXPECT_EQ(host->policy().PairingCode(), e.Code);
  EXPECT_EQ(handle(R"({"cmd":"pair","seconds":3600})").ExpiresIn, 3600);
  EXPECT_EQ(handle(R"({"cmd":"pair","seconds":1})").ExpiresIn, 1);
  e = handle(R"({"cmd":"pair-cancel"})");
  EXPECT_EQ(e.ExpiresIn, 0);
  EXPECT_EQ(e.Code, "");
  EXPECT_EQ(host->policy().PairingCode(), "");

  e = handle(R"({"cmd":"mode","mode":"open","id":"m"})");
  EXPECT_EQ(e.RequireAuth, false);
  EXPECT_EQ(e.Dropped, 0);

  e = handle(R"({"cmd":"status"})");
  EXPECT_EQ(e.Listen, host->Addr());
  EXPECT_EQ(e.Identity, host->Identity());
  EXPECT_EQ(e.Addr, "");
  EXPECT_EQ(e.Frames, 0u);
  EXPECT_EQ(e.Inputs, 0u);
  EXPECT_EQ(e.Uptime, 0);
  EXPECT_EQ(e.Dropped, std::nullopt);
  EXPECT_TRUE(e.TestMode);
  EXPECT_THAT(e.Trusted, IsEmpty());

  size_t from = em->size();
  host->Handle(R"({"cmd":"stop","id":"s1"})");
  EXPECT_EQ(em->waitEvent("ack", from).ID, "s1");
  host->Wait();
  EXPECT_EQ(em->all().back().Event, "stopped");
  EXPECT_EQ(em->all().back().Reason, "stop");
}

TEST_F(HostTest, ReadyAndStartupWarnings) {
  start(config(/*noAuth=*/true));
  auto evs = em->all();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].Schema, 1);
  EXPECT_EQ(evs[0].Paired, 0);
  EXPECT_EQ(evs[0].RequireAuth, false);
  EXPECT_EQ(evs[0].Listen, host->Addr());
  EXPECT_NE(evs[0].Listen, "127.0.0.1:0");
  EXPECT_EQ(evs[1].Message, "TEST MODE: synthetic screen and logged input; no screen capture or OS input");
  EXPECT_EQ(evs[2].Message, "open mode: anyone who can reach this host is let in without verification");
}

TEST_F(HostTest, UntrustRewritesTheFileAndEndsThatViewerOnly) {
  start(config());
  ASSERT_FALSE(host->store().Set(fpA, "a"));
  ASSERT_FALSE(host->store().Set(fpB, "b"));
  auto a = connect(fpA, "10.0.0.1:5000");
  ASSERT_EQ(em->named("connected").size(), 1u);

  // Another device's removal leaves the viewer alone.
  Event e = handle(R"({"cmd":"untrust","fingerprint":" )" + std::string(64, 'B') + R"( ","id":"u"})");
  EXPECT_EQ(e.Event, "status");
  EXPECT_THAT(e.Trusted, ElementsAre(fpA));
  EXPECT_EQ(e.Addr, "10.0.0.1:5000");
  EXPECT_FALSE(a->Cause().Ended());
  EXPECT_EQ(trustedFile().find(fpB), std::string::npos);
  EXPECT_NE(trustedFile().find(fpA), std::string::npos);

  e = handle(R"({"cmd":"untrust","fingerprint":")" + fpA + R"("})");
  EXPECT_EQ(e.Event, "status");
  EXPECT_EQ(a->Cause().code, CloseRevoked);
  EXPECT_EQ(a->Cause().reason, "removed from the paired devices");
  EXPECT_EQ(em->waitEvent("disconnected").Reason, "revoked");
  EXPECT_EQ(trustedFile(), "{}");
}

TEST_F(HostTest, UntrustAllEndsTheActiveViewerEvenWithNothingPaired) {
  start(config(/*noAuth=*/true));
  auto a = connect(fpA, "10.0.0.1:5000");
  Event e = handle(R"({"cmd":"untrust-all","id":"x"})");
  EXPECT_EQ(e.Event, "status");
  EXPECT_EQ(a->Cause().code, CloseRevoked);
  EXPECT_EQ(em->waitEvent("disconnected").Reason, "revoked");
}

TEST_F(HostTest, StrictModeDropsOnlyUnverifiedViewers) {
  const struct {
    bool paired;
    int64_t dropped;
  } cases[] = {{false, 1}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paired ? "paired viewer" : "unpaired viewer");
    em = std::make_shared<recorder>();
    start(config(/*noAuth=*/true));
    if (c.paired) {
      ASSERT_FALSE(host->store().Set(fpA, "a"));
    }
    auto a = connect(fpA, "10.0.0.1:5000");
    Event e = handle(R"({"cmd":"mode","mode":"strict"})");
    EXPECT_EQ(e.Dropped, c.dropped);
    EXPECT_EQ(e.RequireAuth, true);
    if (c.dropped) {
      EXPECT_EQ(a->Cause().code, CloseUnverified);
      EXPECT_EQ(em->waitEvent("disconnected").Reason, "unverified");
    } else {
      EXPECT_FALSE(a->Cause().Ended());
    }
    host->Stop("next");
    host->Wait();
    host.reset();
  }
}

TEST_F(HostTest, ASecondViewerReplacesTheFirst) {
  start(config());
  ASSERT_FALSE(host->store().Set(fpA, "a"));
  ASSERT_FALSE(host->store().Set(fpB, "b"));
  auto a = connect(fpA, "10.0.0.1:5000");
  auto b = connect(fpB, "10.0.0.2:5000");
  EXPECT_EQ(a->Cause().code, CloseReplaced);
  EXPECT_EQ(a->Cause().reason, "replaced by a new viewer");
  Event d = em->waitEvent("disconnected");
  EXPECT_EQ(d.Reason, "replaced");
  EXPECT_EQ(d.Addr, "10.0.0.1:5000");
  EXPECT_FALSE(b->Cause().Ended());
  EXPECT_EQ(handle(R"({"cmd":"status"})").Addr, "10.0.0.2:5000");
  // A kick aimed at the replaced device no longer finds it active.
  EXPECT_FALSE(host->kick(fpA, CloseRevoked, "x"));
}

TEST_F(HostTest, RefusedViewerIsDeniedAndNeverConnected) {
  start(config());
  auto a = connect(fpA, "10.0.0.9:4000");
  Event d = em->waitEvent("denied");
  EXPECT_EQ(d.Reason, "untrusted");
  EXPECT_EQ(d.Addr, "10.0.0.9:4000");
  EXPECT_EQ(d.Identity, fpA);
  a->WaitEnded(Context());
  EXPECT_EQ(a->Cause().code, 1u);
  host->Stop("stop");
  host->Wait();
  EXPECT_THAT(em->named("connected"), IsEmpty());
  EXPECT_THAT(em->named("disconnected"), IsEmpty());
}

// A source host the policy has locked out is turned away before its handshake once
// it has used its passes (LockedPassBurst at once, one more per LockedPassEvery):
// those are still told why (and let a paired device of the host in). Only a client
// that has proven its address spends a pass; others are asked to prove it first, so
// Initials forged with the host's address cannot use the passes up. Nothing else
// is refused early.
TEST_F(HostTest, ALockedOutSourceIsRefusedBeforeItsHandshakeOnceItsPassesAreUsed) {
  ManualTime clock;
  std::atomic<int64_t> wallSeconds{1717236000};
  Config c = config();
  c.Time = &clock;
  c.WallNow = [&] { return trust::WallTime(std::chrono::seconds(wallSeconds.load())); };
  start(c);
  host->policy().OpenPairing("123456", std::chrono::minutes(30));
  const std::string rogue = "192.0.2.7";
  using quic::Admission;
  auto admit = [&](const std::string& addr) { return host->admit(addr, true) == Admission::Accept; };

  for (int i = 0; i < 3; i++) EXPECT_TRUE(admit(rogue + ":1000"));  // not locked yet
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(host->check(fpA, rogue + ":1000", "000000").verdict, trust::Verdict::BadCode);
  }
  struct Step {
    const char* what;
    Duration advance;
    std::string addr;
    bool want;
  };
  static_assert(LockedPassBurst == 5, "the steps use five passes");
  // Forged Initials with its address, however many, are sent to prove it and spend
  // nothing.
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(host->admit(rogue + ":2000", false), Admission::Validate);
  }
  EXPECT_EQ(host->admit("198.51.100.1:2000", false), Admission::Accept);  // not locked out
  const Step steps[] = {
      {"a person's few dials after the lockout go ahead", 0s, rogue + ":2000", true},
      {"second", 0s, rogue + ":2001", true},
      {"third", 0s, rogue + ":2001", true},
      {"fourth", 0s, rogue + ":2001", true},
      {"fifth", 0s, rogue + ":2001", true},
      {"a flood's next does not", 0s, rogue + ":2001", false},
      {"nor just before a pass is back", LockedPassEvery - 1ns, rogue + ":2002", false},
      {"another host is not concerned", 0s, "198.51.100.1:2000", true},
      {"a pass back, one goes ahead", 1ns, rogue + ":2003", true},
      {"and only one", 0s, rogue + ":2004", false},
      {"quiet for long enough, all of them are back", 10 * LockedPassEvery, rogue + ":2005", true},
      {"second again", 0s, rogue + ":2005", true},
      {"third again", 0s, rogue + ":2005", true},
      {"fourth again", 0s, rogue + ":2005", true},
      {"fifth again", 0s, rogue + ":2005", true},
      {"but no more than five", 0s, rogue + ":2005", false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    clock.Advance(st.advance);
    EXPECT_EQ(admit(st.addr), st.want);
  }
  // The one let through learns that it is locked out, the way the rules tell it.
  EXPECT_EQ(host->check(fpA, rogue + ":2003", "123456").verdict, trust::Verdict::Locked);

  // From the same machine, with the lockout's passes used up, a real dial is
  // refused from its first packet.
  for (int i = 0; i < 5; i++) (void)host->check(fpA, "127.0.0.1:1", "000000");
  for (int i = 0; i < LockedPassBurst; i++) ASSERT_TRUE(admit("127.0.0.1:1"));
  auto [ctx, cancel] = WithTimeout(Context(), patience);
  auto dial = quic::Dial(ctx, host->Addr(),
                         quic::TlsConfig{testsupport::IdentityPEM(), {"vorla/1"}, nullptr});
  ASSERT_FALSE(dial.ok());
  EXPECT_TRUE(Is(dial.error(), quic::ErrTransport)) << dial.error().message();

  // A window without a code lets anyone in, so nothing is refused early meanwhile.
  host->policy().OpenPairing("", std::chrono::minutes(1));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(admit(rogue + ":3000"));
  host->policy().OpenPairing("123456", std::chrono::minutes(30));
  EXPECT_FALSE(admit(rogue + ":3000"));
  // Once the lockout is over, every handshake goes ahead again.
  wallSeconds += 60;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(admit(rogue + ":3000"));
  // The clocks go before the fixture would stop the host.
  host->Stop("test over");
  host->Wait();
  host.reset();
}

TEST_F(HostTest, StopEndsEverySessionBeforeTheBackendCloses) {
  start(config(/*noAuth=*/true));
  auto a = connect(fpA, "10.0.0.1:5000");
  host->Stop("stop");
  host->Stop("interrupted");
  host->Wait();
  // Code 0 either way: "host stopped", or "session ended" when the session saw the
  // run context end first.
  EXPECT_EQ(a->Cause().code, CloseStopped);
  EXPECT_TRUE(backendClosed);
  EXPECT_FALSE(closedTooEarly);
  auto evs = em->all();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs.back().Event, "stopped");
  EXPECT_EQ(evs.back().Reason, "stop");
  EXPECT_EQ(evs[evs.size() - 2].Event, "disconnected");
  EXPECT_EQ(host->frames(), 1u);
  EXPECT_EQ(host->inputs(), 1u);
}

TEST_F(HostTest, RunContextEndingWithoutStopSaysShutdown) {
  auto h = Host::New(em, config());
  ASSERT_TRUE(h.ok());
  host = *h;
  auto [ctx, cancel] = WithCancel(Context());
  host->Start(ctx);
  cancel();
  host->Wait();
  EXPECT_EQ(em->all().back().Reason, "shutdown");
}

// The desktop going away ends the host like a stop, with the reason in "stopped",
// in the viewer's close and as Failure; a loss during a stop already asked for
// changes nothing.
TEST_F(HostTest, ALostBackendStopsTheHostAndSaysWhy) {
  const struct {
    const char* stopFirst;  // a stop asked for before the loss, or null
    const char* reason;
    bool failure;
  } cases[] = {{nullptr, "backend-lost", true}, {"stop", "stop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    em = std::make_shared<recorder>();
    std::function<void(Error)> lost;
    Config cfg = config(/*noAuth=*/true);
    cfg.Backend.Watch = [&](std::function<void(Error)> fn) { lost = std::move(fn); };
    start(std::move(cfg));
    ASSERT_TRUE(lost);
    auto a = connect(fpA, "10.0.0.1:5000");
    if (c.stopFirst) host->Stop(c.stopFirst);
    lost(Error("capture: the display is gone"));
    ASSERT_TRUE(host->Wait(Clock::now() + std::chrono::seconds(10)));
    const Event last = em->all().back();
    EXPECT_EQ(last.Event, "stopped");
    EXPECT_EQ(last.Reason, c.reason);
    EXPECT_EQ(host->Failure().message(), c.failure ? "capture: the display is gone" : "");
    EXPECT_EQ(last.Message, c.failure ? "capture: the display is gone" : "");
    EXPECT_EQ(a->Cause().code, CloseStopped);
    if (c.failure) {
      EXPECT_EQ(a->Cause().reason, "host stopped: capture: the display is gone");
    }
    EXPECT_TRUE(backendClosed);
    host.reset();
    backendClosed = false;
  }
}

TEST_F(HostTest, ConfigIsClamped) {
  const struct {
    int fps, boost, wantFPS, wantRate;  // wantRate: captureFPS right after activity
  } cases[] = {
      {0, 30, 10, 30}, {100, 0, 60, 60}, {10, 100, 10, 60}, {10, 10, 10, 10}, {10, 5, 10, 10},
  };
  for (const auto& c : cases) {
    Config cfg = config();
    cfg.FPS = c.fps;
    cfg.Boost = c.boost;
    auto h = Host::New(em, cfg);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ((*h)->config().FPS, c.wantFPS);
    EXPECT_EQ((*h)->captureFPS(), c.wantFPS);
    if (auto* b = (*h)->boost()) b->Touch();
    EXPECT_EQ((*h)->captureFPS(), c.wantRate) << c.fps << " " << c.boost;
  }
}

TEST_F(HostTest, NewFailures) {
  Config noSource = config();
  noSource.Backend.Source = nullptr;
  EXPECT_EQ(Host::New(em, noSource).error().message(), "hostd: the backend needs a source and an injector");
  Config noDir = config();
  noDir.StateDir = "";
  EXPECT_EQ(Host::New(em, noDir).error().message(), "hostd: a state directory is required");
  // A screen no picture of the protocol can carry is refused before anything else
  // is made; the limit is on each side and on the area.
  for (auto [w, h] : {std::pair{8200, 4100}, std::pair{16385, 1}, std::pair{0, 480}}) {
    Config big = config();
    big.Backend.W = w;
    big.Backend.H = h;
    auto r = Host::New(em, big);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt::format("hostd: the screen {}x{} is outside what the protocol carries (at most 16384 px a "
                          "side, 33554432 px in all)",
                          w, h));
  }

  auto first = Host::New(em, config());
  ASSERT_TRUE(first.ok());
  Config same = config();
  same.Listen = (*first)->Addr();
  auto second = Host::New(em, same);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), ::testing::StartsWith("hostd: listen on " + same.Listen + ": "));
  EXPECT_THAT(second.error().message(), ::testing::EndsWith("(is another process using it?)"));
}

TEST_F(HostTest, DamagedPairedDevicesFileIsSetAside) {
  {
    std::ofstream f(fsutil::Join(dir_, "trusted.json"));
    f << "{not json";
  }
  auto h = Host::New(em, config());
  ASSERT_TRUE(h.ok());
  auto evs = em->all();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Event, "warning");
  EXPECT_THAT(evs[0].Message, ::testing::StartsWith("the paired-devices file was damaged and was set aside as " +
                                                    fsutil::Join(dir_, "trusted.json.corrupt-")));
  EXPECT_EQ((*h)->store().Len(), 0u);
}

TEST(DisconnectReason, FirstMatchingRowWins) {
  auto app = [](uint64_t code, bool remote) {
    CloseCause c;
    c.kind = CloseCause::Kind::Application;
    c.code = code;
    c.reason = "r";
    c.remote = remote;
    return c;
  };
  CloseCause idle;
  idle.kind = CloseCause::Kind::IdleTimeout;
  CloseCause none;
  const Error boom("remote: boom");
  const struct {
    const char* name;
    CloseCause cause;
    Error err;
    std::string reason, message;
  } cases[] = {
      {"replaced", app(3, false), boom, "replaced", ""},
      {"revoked", app(5, false), Error(), "revoked", ""},
      {"unverified", app(7, false), app(7, false).ToError(), "unverified", ""},
      {"code 3 from the viewer is not ours", app(3, true), app(3, true).ToError(), "error",
       app(3, true).ToError().message()},
      {"viewer closed", app(0, true), app(0, true).ToError(), "closed", ""},
      {"idle cause", idle, Error(), "timeout", "the viewer went silent"},
      {"idle error", none, idle.ToError(), "timeout", "the viewer went silent"},
      {"session error", app(0, false), boom, "error", "remote: boom"},
      {"cancelled", app(0, false), Wrap(ErrCanceled, "remote: waiting"), "closed", ""},
      {"end of stream", app(0, false), Wrap(ErrEOF, "remote: read"), "closed", ""},
      {"host stopped", app(0, false), Error(), "closed", ""},
  };
  for (const auto& c : cases) {
    auto [reason, message] = disconnectReason(c.cause, c.err);
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// Reads bytes handed over in pieces of at most the given size.
class piecesReader final : public Reader {
 public:
  piecesReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ == data_.size()) return ErrEOF;
    size_t n = std::min({buf.size(), piece_, data_.size() - off_});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_, off_ = 0;
};

TEST(LineReader, LimitsLinesAndDropsOneCarriageReturn) {
  const std::string full(MaxCommandLine, 'x');
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> lines;  // "!" marks a line too long
  } cases[] = {
      {"at the limit", full + "\nok\n", {full, "ok"}},
      {"one over", full + "y\nok\n", {"!", "ok"}},
      {"carriage return not counted", full + "\r\nok", {full, "ok"}},
      {"lone carriage return kept", "a\rb\r\n\r", {"a\rb", "\r"}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"empty lines", "\n\n", {"", ""}},
  };
  for (size_t piece : {size_t(1), size_t(4096), size_t(100000)}) {
    for (const auto& c : cases) {
      piecesReader r(c.input, piece);
      lineReader lr(r);
      std::vector<std::string> got;
      for (;;) {
        auto l = lr.readLine(MaxCommandLine);
        if (l.tooLong) {
          got.push_back("!");
        } else if (!l.err || !l.bytes.empty()) {
          got.push_back(l.bytes);
        }
        if (l.err) break;
      }
      EXPECT_EQ(got, c.lines) << c.name << " in pieces of " << piece;
    }
  }
}

TEST_F(HostTest, ReadCommandsAnswersEachLineAndStopsAtTheEnd) {
  start(config());
  std::string input = std::string(MaxCommandLine + 1, ' ') + "\n" + "   \n\n" + R"({"cmd":"status","id":1})" + "\r\n" +
                      R"({"cmd":"status","id":2})";
  piecesReader r(input, 4096);
  size_t from = em->size();
  ReadCommands(r, host);
  host->Wait();
  std::vector<std::string> got;
  auto evs = em->all();
  for (size_t i = from; i < evs.size(); ++i) got.push_back(evs[i].Event + "/" + evs[i].ErrorCode + "/" + evs[i].ID);
  EXPECT_THAT(got, ElementsAre("error/line-too-long/", "status//1", "status//2", "stopped//"));
  EXPECT_EQ(evs.back().Reason, "controller-closed");
  EXPECT_EQ(evs[from].Message, "a command line is at most 65536 bytes");
}

// "stopped" is the host's last word: lines that arrive while it stops (right after
// "stop", racing the end of input or an interrupt) are not carried out, so no
// answer follows "stopped" and a stopping host opens no pairing window.
TEST_F(HostTest, NothingIsHandledOrEmittedOnceTheHostIsStopping) {
  const std::string late = std::string(R"({"cmd":"pair","id":"p"})") + "\n" + R"({"cmd":"status","id":"s"})" +
                           "\n" + R"({"cmd":"fps","value":5,"id":"f"})" + "\n" +
                           std::string(MaxCommandLine + 1, 'x') + "\n";
  const struct {
    const char* name;
    std::function<void(Host&)> stop;  // starts the stop, and may hand the host more lines
    const char* reason;
  } cases[] = {
      {"stop command",
       [&](Host& h) {
         piecesReader r(std::string(R"({"cmd":"stop","id":"x"})") + "\n" + late, 4096);
         ReadCommands(r, h.weak_from_this());
       },
       "stop"},
      {"end of input",
       [&](Host& h) {
         piecesReader r("", 4096);
         ReadCommands(r, h.weak_from_this());
         piecesReader more(late, 4096);
         ReadCommands(more, h.weak_from_this());
       },
       "controller-closed"},
      {"interrupt",
       [&](Host& h) {
         h.Stop("interrupted");
         piecesReader r(late, 4096);
         ReadCommands(r, h.weak_from_this());
       },
       "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    em = std::make_shared<recorder>();
    start(config());
    c.stop(*host);
    ASSERT_TRUE(host->Wait(Clock::now() + patience));
    // And after "stopped" as well.
    host->Handle(R"({"cmd":"pair","id":"after"})");
    host->refuseLongLine();
    auto evs = em->all();
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().Event, "stopped");
    EXPECT_EQ(evs.back().Reason, c.reason);
    EXPECT_THAT(em->named("pairing"), IsEmpty());
    EXPECT_THAT(em->named("status"), IsEmpty());
    EXPECT_THAT(em->named("error"), IsEmpty());
    EXPECT_EQ(host->policy().PairingCode(), "");
    EXPECT_EQ(host->captureFPS(), DefaultFPS);
    host.reset();
  }
}

// Collects the host's log.
class logText final : public Writer {
 public:
  Error Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      text_.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    cv_.notify_all();
    return Error();
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  size_t count(std::string_view needle) const {
    std::lock_guard lk(mu_);
    return countLocked(needle);
  }
  // Waits until needle has been written n times; false after patience.
  bool awaitCount(std::string_view needle, size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, patience, [&] { return countLocked(needle) >= n; });
  }

 private:
  size_t countLocked(std::string_view needle) const {
    size_t n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

// What the policy does on its own reaches the log, for the person at a console
// host: a device paired, and the window closed by that pairing or by too many
// wrong codes.
TEST_F(HostTest, PairingsAndWindowsClosedByThePolicyAreLogged) {
  auto log = std::make_shared<logText>();
  Config c = config();
  c.Log = std::make_shared<Logger>(log, "", Logger::Stamp::TimeOfDayMicros);
  start(c);
  host->policy().OpenPairing("123456", std::chrono::minutes(5));
  EXPECT_EQ(host->check(fpA, "192.0.2.1:1000", "123456").verdict, trust::Verdict::Verified);
  EXPECT_THAT(log->text(), ::testing::HasSubstr("paired a new device from 192.0.2.1:1000 (" + fpA + ")"));
  EXPECT_THAT(log->text(), ::testing::HasSubstr("pairing window closed: a device paired"));

  host->policy().OpenPairing("123456", std::chrono::minutes(5));
  for (int i = 0; i < trust::Policy::FailsToCloseWindow; i++) {
    (void)host->check(fpB, fmt::format("198.51.100.{}:1000", i), "000000");
  }
  EXPECT_FALSE(host->policy().PairingOpen());
  EXPECT_THAT(log->text(), ::testing::HasSubstr("pairing window closed: too many wrong codes"));
  // A paired device coming back is no news.
  const size_t before = log->text().size();
  EXPECT_EQ(host->check(fpA, "192.0.2.1:1001", "").verdict, trust::Verdict::Verified);
  EXPECT_EQ(log->text().find("paired a new device", before), std::string::npos);
}

// The policy says nothing when a window's time runs out, so the host does, at that
// moment and only for the window still current: one cancelled, replaced, closed by
// the policy or outlived by the host's stop goes without. Each case opens a window
// of a minute, does its part at its time, and has the line once, at its time, or
// never. The last step of every case opens one more window and stops the host with
// it open: the stop is not held up by the window's waiter (the clock stands still
// meanwhile), and it leaves no line either.
TEST_F(HostTest, AWindowThatRunsOutSaysSoOnceAndOnlyWhileCurrent) {
  const std::string ranOut = "pairing window closed: its time ran out";
  const struct {
    const char* name;
    Duration actAt;  // after the opening
    std::function<void(const std::string& code)> act;
    std::optional<Duration> lineAt;  // after the opening; none: never
  } cases[] = {
      {"left alone", 0s, nullptr, 60s},
      {"cancelled", 10s, [&](const std::string&) { handle(R"({"cmd":"pair-cancel","id":"c"})"); }, std::nullopt},
      {"cancelled a moment before its end", 60s - 1ns,
       [&](const std::string&) { handle(R"({"cmd":"pair-cancel","id":"c"})"); }, std::nullopt},
      // Counted from the newer opening, at 30s.
      {"replaced by a newer window", 30s,
       [&](const std::string&) { handle(R"({"cmd":"pair","seconds":120,"id":"r"})"); }, 150s},
      {"closed by a pairing", 20s,
       [&](const std::string& code) {
         EXPECT_EQ(host->check(fpA, "192.0.2.1:1000", code).verdict, trust::Verdict::Verified);
       },
       std::nullopt},
      {"closed by too many wrong codes", 20s,
       [&](const std::string& code) {
         const std::string wrong = code == "000000" ? "111111" : "000000";
         for (int i = 0; i < trust::Policy::FailsToCloseWindow; i++) {
           (void)host->check(fpB, fmt::format("198.51.100.{}:1000", i), wrong);
         }
         EXPECT_FALSE(host->policy().PairingOpen());
       },
       std::nullopt},
      // With the clock standing still, the stop cannot be waiting for the window.
      {"the host stopping", 10s,
       [&](const std::string&) {
         host->Stop("stop");
         EXPECT_TRUE(host->Wait(Clock::now() + patience));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    em = std::make_shared<recorder>();
    auto log = std::make_shared<logText>();
    Config cfg = config();
    cfg.Time = &fakeTime;
    // The policy's window runs on the same clock, so the two ends can be compared.
    cfg.WallNow = [this] {
      return trust::WallTime(
          std::chrono::duration_cast<trust::WallTime::duration>(fakeTime.Now().time_since_epoch()));
    };
    cfg.Log = std::make_shared<Logger>(log, "", Logger::Stamp::TimeOfDayMicros);
    start(cfg);
    const TimePoint opened = fakeTime.Now();
    Event e = handle(R"({"cmd":"pair","seconds":60,"id":"o"})");
    ASSERT_EQ(e.Event, "pairing");
    fakeTime.AdvanceTo(opened + c.actAt);
    if (c.act) c.act(e.Code);

    if (c.lineAt) {
      fakeTime.AdvanceTo(opened + *c.lineAt - 1ns);
      ASSERT_TRUE(fakeTime.AwaitBlocked(1));
      EXPECT_EQ(log->count(ranOut), 0u) << "before its time";
      EXPECT_TRUE(host->policy().PairingOpen());
      fakeTime.Advance(1ns);
      EXPECT_TRUE(log->awaitCount(ranOut, 1)) << log->text();
      EXPECT_FALSE(host->policy().PairingOpen());
    }
    // Well past every end. A newer window's opening waits for the older one's
    // waiter to finish, so whatever it had to say has been said by then.
    fakeTime.Advance(1h);
    host->Handle(R"({"cmd":"pair","seconds":60,"id":"n"})");
    EXPECT_EQ(log->count(ranOut), c.lineAt ? 1u : 0u) << log->text();

    host->Stop("test over");
    ASSERT_TRUE(host->Wait(Clock::now() + patience)) << "the stop waited for the window";
    fakeTime.Advance(1h);
    EXPECT_EQ(log->count(ranOut), c.lineAt ? 1u : 0u) << log->text();
    for (const Event& p : em->named("pairing")) EXPECT_NE(p.ID, "") << "an event for the end";
    host.reset();
  }
}

// A session stuck in the source (or the injector) ignores the connection's close
// and the run context. The stop waits StopWait for it, then releases the backend
// and reports "stopped" without it; the stuck task keeps the host alive, and what
// it reports once it comes loose is not emitted after "stopped".
TEST_F(HostTest, AStuckSessionHoldsTheStopForStopWaitOnly) {
  ManualTime clock;
  auto log = std::make_shared<logText>();
  Config c = config(/*noAuth=*/true);
  c.Time = &clock;
  c.Log = std::make_shared<Logger>(log, "", Logger::Stamp::TimeOfDayMicros);

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, returned = false;
  ConnServer s;
  s.serve = [&](const Context&, std::shared_ptr<remote::Conn>, std::shared_ptr<tile::Source>,
                std::shared_ptr<input::Injector>, std::shared_ptr<input::Dedup>, remote::Options o) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    lk.unlock();
    o.OnPeer(remote::PeerInfo{1, "late", {}});
    lk.lock();
    returned = true;
    cv.notify_all();
    return Error();
  };
  s.fingerprint = [](const remote::Conn& conn) { return static_cast<const fakeConn&>(conn).fp; };
  auto h = Host::New(em, std::move(c), s);
  ASSERT_TRUE(h.ok()) << h.error().message();
  host = std::move(*h);
  host->Start(Context());
  host->startServe(std::make_shared<fakeConn>(fpA, "10.0.0.1:5000"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, patience, [&] { return entered; }));
  }

  host->Stop("stop");
  ASSERT_TRUE(clock.AwaitBlocked(1));
  clock.Advance(StopWait - 1ns);
  ASSERT_TRUE(clock.AwaitBlocked(1));
  EXPECT_FALSE(host->Stopped());
  EXPECT_FALSE(backendClosed);
  clock.Advance(1ns);
  ASSERT_TRUE(host->Wait(Clock::now() + patience));
  EXPECT_TRUE(backendClosed);
  EXPECT_EQ(em->all().back().Event, "stopped");
  EXPECT_EQ(em->all().back().Reason, "stop");
  EXPECT_THAT(log->text(), ::testing::HasSubstr("stopping without 1 session(s) that did not end within 3s: 10.0.0.1:5000"));

  std::weak_ptr<Host> weak = host;
  host.reset();
  EXPECT_FALSE(weak.expired()) << "the stuck task holds the host";
  const size_t before = em->size();
  {
    std::unique_lock lk(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, patience, [&] { return returned; }));
  }
  for (auto until = Clock::now() + patience; !weak.expired() && Clock::now() < until;) std::this_thread::yield();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(em->size(), before) << "an event after \"stopped\"";
}

}  // namespace
}  // namespace vl::hostd
