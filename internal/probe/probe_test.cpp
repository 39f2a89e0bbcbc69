/*
 * Runs the probe against a scripted host and checks its verdict text, its counters, what the host
 * received and what is left on disk. A test fills a Script, starts a Host, copies the host's
 * address and fingerprint into a Config and calls Run on the test thread. The host works on a
 * thread of its own: it sends the first picture unasked, then answers an ack with the next picture
 * and an input or text with a receipt. Both threads touch the recorded inputs and the connection,
 * so one mutex guards them.
 */
#include "probe/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/sys.h"
#include "remote/scripted_host_test.h"
#include "synth/synth.h"

namespace vl::probe {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using remote::testing::HostSide;
using remote::testing::ScriptedHost;
using remote::testing::Within;

// Grabs n pictures in a row from one source, so an animated scene gives pictures that differ. A
// failed grab aborts the program, because gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::vector<tile::Frame> Scene(synth::Scene scene, int n, int w = 256, int h = 240) {
  auto src = synth::NewScene(scene, w, h);
  std::vector<tile::Frame> out;
  for (int i = 0; i < n; i++) {
    tile::Frame f(w, h);
    if ((*src)->Grab(f)) std::abort();
    out.push_back(std::move(f));
  }
  return out;
}

// What the scripted host does with one viewer.
struct Script {
  std::vector<tile::Frame> pictures = Scene(synth::Scene::Blocks, 3);
  bool welcome = true;
  bool welcomeAfterFirstAck = false;  // the first picture overtakes the welcome
  proto::Caps caps = proto::CapText | proto::CapWheelH;
  bool hangUpAfterHello = false;
  bool hangUpAfterPictures = false;
  uint64_t receiptIDOffset = 0;  // answer with other op ids
  // Used for key-down and key-up alone; other input and the text are answered as applied, so a
  // failing value gives two failed receipts in a run.
  uint8_t keyStatus = proto::StatusApplied;
  std::function<void()> onFirstAck;  // the viewer has shown the first picture
};

// Serves one viewer by script in a task of its own and records its input.
class Host {
 public:
  // The thread starts in the body, once all members are built, because serve uses the mutex and
  // the connection, which are declared below task_. The 20 s limit ends an Accept that no viewer
  // answers.
  explicit Host(Script s) : s_(std::move(s)) {
    std::tie(ctx_, stop_) = WithTimeout(Context(), std::chrono::seconds(20));
    task_ = std::thread([this] { serve(); });
  }
  // Unblocks serve, then joins: the cancel ends a waiting Accept, and closing the connection ends
  // a waiting Next. The lock is dropped before the join, since serve takes it to record input and
  // could otherwise never finish.
  ~Host() {
    stop_();
    {
      std::lock_guard lk(mu_);
      if (conn_) conn_->CloseWithError(0, "test over");
    }
    task_.join();
  }
  std::string Addr() const { return host_.Addr(); }
  std::string Fingerprint() const { return host_.Fingerprint(); }
  // Returns a copy, since the host's thread may still be adding to the list. An input is recorded
  // before its receipt goes out, so once Run has seen all the receipts it expects, the list is
  // complete.
  std::vector<proto::Msg> Inputs() {
    std::lock_guard lk(mu_);
    return inputs_;
  }

 private:
  // Pictures are paced by acks: the first goes out at once, and a later one waits for the ack
  // before it. With three pictures, acks 1 and 2 release pictures 2 and 3, and ack 3 finds nothing
  // left to send.
  void serve() {
    vl::Result<HostSide> side = host_.Accept(ctx_);
    if (!side) return;
    HostSide& h = *side;
    {
      std::lock_guard lk(mu_);
      conn_ = h.conn;
    }
    if (s_.hangUpAfterHello) {
      h.conn->CloseWithError(0, "go away");
      return;
    }
    // The size has to agree with the defaults of Scene. The escape sequence in the name lets a
    // test see that the probe hands the name on byte for byte.
    proto::WelcomeV1 w{1, s_.caps, 256, 240, "scripted \x1b[2J"};
    if (s_.welcome && !s_.welcomeAfterFirstAck) (void)h.Welcome(w);
    uint32_t seq = 1;
    size_t next = 0;
    if (next < s_.pictures.size()) (void)h.SendPicture(seq++, s_.pictures[next++]);
    for (;;) {
      vl::Result<proto::Msg> m = h.Next();
      if (!m) break;
      if (m->Type == proto::TypeAck) {
        if (m->Seq == 1 && s_.onFirstAck) s_.onFirstAck();
        if (m->Seq == 1 && s_.welcome && s_.welcomeAfterFirstAck) (void)h.Welcome(w);
        if (next < s_.pictures.size()) {
          (void)h.SendPicture(seq++, s_.pictures[next++]);
        } else if (s_.hangUpAfterPictures) {
          h.conn->CloseWithError(0, "that is all");
          return;
        }
      } else if (m->Type == proto::TypeInput || m->Type == proto::TypeText) {
        const uint64_t op = m->Type == proto::TypeInput ? m->Input.OpID : m->OpID;
        const bool key =
            m->Type == proto::TypeInput &&
            (m->Input.Kind == proto::KindKeyDown || m->Input.Kind == proto::KindKeyUp);
        {
          std::lock_guard lk(mu_);
          inputs_.push_back(*m);
        }
        (void)h.Receipt(op + s_.receiptIDOffset, key ? s_.keyStatus : proto::StatusApplied);
      }
    }
    h.conn->CloseWithError(0, "session ended");
  }

  Script s_;
  ScriptedHost host_;
  Context ctx_;
  Canceler stop_;
  std::thread task_;
  std::mutex mu_;
  std::vector<proto::Msg> inputs_;
  std::shared_ptr<quic::Conn> conn_;
};

// Runs every test with TMPDIR pointing at a directory of its own, so throwaway
// identity directories can be counted.
class ProbeTest : public ::testing::Test {
 protected:
  // The directory is made before TMPDIR changes, so it lies in the usual place. The optional keeps
  // an unset TMPDIR apart from an empty one, so TearDown can restore either.
  void SetUp() override {
    vl::Result<std::string> d = sys::MakeTempDir("vl-probe-test-");
    ASSERT_TRUE(d.ok());
    tmp_ = *d;
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_FALSE(sys::RemoveAll(tmp_));
  }
  // Entries left in the temporary directory.
  size_t leftovers() const {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp_)) {
      (void)e;
      n++;
    }
    return n;
  }
  // 5 s to connect and 10 s of session make 15 s, which stays under the host's 20 s limit, so the
  // probe gives up first when something hangs.
  Config config(const Host& h) const {
    Config c;
    c.Addr = h.Addr();
    c.Fingerprint = h.Fingerprint();
    c.Timeout = 10s;
    c.DialTimeout = 5s;
    return c;
  }

  std::string tmp_;
  std::optional<std::string> oldTmp_;
};

// On the heap because the host's thread holds its this pointer, so a Host must keep its address.
std::unique_ptr<Host> Serve(Script s) { return std::make_unique<Host>(std::move(s)); }

TEST_F(ProbeTest, AHealthyHostPasses) {
  auto host = Serve(Script{});
  Config c = config(*host);
  c.SendInput = true;
  c.CheckMarkers = true;
  auto [res, err] = probe::Run(Context(), c);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Error, "");
  EXPECT_EQ(res.Schema, 1);
  EXPECT_EQ(res.Addr, c.Addr);
  EXPECT_TRUE(res.Connected);
  EXPECT_EQ(res.Protocol, 1);
  EXPECT_EQ(res.HostName, "scripted \x1b[2J");
  EXPECT_THAT(res.HostCaps, ElementsAre("text", "wheelh"));
  EXPECT_EQ(res.Width, 256);
  EXPECT_EQ(res.Height, 240);
  EXPECT_EQ(res.Frames, 3);
  EXPECT_EQ(res.Tiles, 3 * 4 * 4);
  EXPECT_EQ(res.DigestFirst.size(), 64u);
  EXPECT_NE(res.DigestFirst, res.DigestLast);
  // Scene is repeatable, so the digest of a newly made first picture shows that the pixels arrived
  // unchanged.
  EXPECT_EQ(res.DigestFirst, pictureDigest(Scene(synth::Scene::Blocks, 1)[0]));
  EXPECT_EQ(res.InputsSent, 8);
  EXPECT_EQ(res.Receipts, 8);
  EXPECT_EQ(res.ReceiptFailures, 0);
  EXPECT_EQ(res.MarkersOK, std::optional<bool>(true));
  EXPECT_GE(res.DurationMS, res.FirstFrameMS);

  // The table of inputs, then the text, with op ids 1 to 8 for a throwaway identity.
  std::vector<proto::Msg> in = host->Inputs();
  ASSERT_EQ(in.size(), 8u);
  // The centre of 256 by 240 is 128, 120; the key events carry no position. The button and the key
  // are both released again, so the run leaves nothing held down on the host.
  const proto::Input want[] = {
      {1, proto::KindMove, 128, 120, 0},     {2, proto::KindButtonDown, 128, 120, 0},
      {3, proto::KindButtonUp, 128, 120, 0}, {4, proto::KindWheel, 128, 120, 120},
      {5, proto::KindKeyDown, 0, 0, 65},     {6, proto::KindKeyUp, 0, 0, 65},
      {7, proto::KindWheelH, 128, 120, 120},
  };
  for (int i = 0; i < 7; i++) EXPECT_EQ(in[i].Input, want[i]) << i;
  EXPECT_EQ(in[7].Type, proto::TypeText);
  EXPECT_EQ(in[7].OpID, 8u);
  EXPECT_EQ(in[7].Text, kDefaultText);
  EXPECT_EQ(std::string(kDefaultText).size(), 18u);
  EXPECT_EQ(leftovers(), 0u) << "the throwaway identity directory is removed";
}

// Version 0 has no welcome, so the host's name and capabilities stay empty, yet the probe still
// sends the horizontal wheel and the text.
TEST_F(ProbeTest, VersionZeroAssumesTextAndTheWheel) {
  auto host = Serve(Script{});
  Config c = config(*host);
  c.SendInput = true;
  c.ForceV0 = true;
  auto [res, err] = probe::Run(Context(), c);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Protocol, 0);
  EXPECT_EQ(res.HostName, "");
  EXPECT_TRUE(res.HostCaps.empty());
  EXPECT_EQ(res.InputsSent, 8);
  EXPECT_EQ(res.Receipts, 8);
}

// The welcome comes only after the first picture was acknowledged: the probe must
// wait for it rather than take the host for one without text.
TEST_F(ProbeTest, AWelcomeOvertakenByThePictureStillCounts) {
  Script s;
  s.welcomeAfterFirstAck = true;
  auto host = Serve(s);
  Config c = config(*host);
  c.SendInput = true;
  auto [res, err] = probe::Run(Context(), c);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.InputsSent, 8);
  EXPECT_EQ(res.Receipts, 8);
}

TEST_F(ProbeTest, AHostWithoutTextOrWheelGetsSixInputs) {
  Script s;
  s.caps = proto::Caps();
  auto host = Serve(s);
  Config c = config(*host);
  c.SendInput = true;
  auto [res, err] = probe::Run(Context(), c);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.InputsSent, 6);
  EXPECT_EQ(res.Receipts, 6);
  EXPECT_TRUE(res.HostCaps.empty());
}

// A lasting identity starts its op ids at a random base, so a host that answers a
// repeated op id from its record cannot pass a second run without injecting.
TEST_F(ProbeTest, ALastingIdentityUsesFreshOpIDs) {
  const std::string state = tmp_ + "/state";
  std::vector<uint64_t> firsts;
  for (int run = 0; run < 2; run++) {
    auto host = Serve(Script{});
    Config c = config(*host);
    c.SendInput = true;
    c.StateDir = state;
    auto [res, err] = probe::Run(Context(), c);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.Receipts, 8);
    std::vector<proto::Msg> in = host->Inputs();
    ASSERT_EQ(in.size(), 8u);
    const uint64_t first = in[0].Input.OpID;
    // Zero and one are ruled out: a throwaway identity starts at 1, so a base of 1 would mean that
    // the lasting identity got no base of its own.
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, 1u);
    for (int i = 1; i < 7; i++) EXPECT_EQ(in[i].Input.OpID, first + i);
    EXPECT_EQ(in[7].OpID, first + 7);
    firsts.push_back(first);
  }
  EXPECT_NE(firsts[0], firsts[1]);
  EXPECT_TRUE(std::filesystem::exists(state + "/identity.pem")) << "a given directory stays";
}

// Op ids 1 to 8 are answered as 101 to 108, so none match. The probe then waits until its
// deadline, which is why that is short, and the stray receipts count neither as received nor as
// failed.
TEST_F(ProbeTest, ReceiptsForOtherOpIDsDoNotCount) {
  Script s;
  s.receiptIDOffset = 100;
  auto host = Serve(s);
  Config c = config(*host);
  c.SendInput = true;
  c.Timeout = 2500ms;
  auto [res, err] = probe::Run(Context(), c);
  EXPECT_THAT(err.message(), HasSubstr("probe: timeout after 2.5s: "));
  EXPECT_THAT(err.message(), HasSubstr(" of 3 pictures, 0 of 8 receipts, 0 failed"));
  EXPECT_EQ(res.Receipts, 0);
}

TEST_F(ProbeTest, Verdicts) {
  const std::vector<tile::Frame> blocks = Scene(synth::Scene::Blocks, 2);
  tile::Frame noMarker = blocks[0];
  // A pixel takes four bytes, blue, green and red first, in rows of 256: the one at 10, 10 starts
  // at byte 10280, so its red is byte 10282.
  noMarker.Pix[(10 * 256 + 10) * 4 + 2] = 0;  // the top-left marker's red
  struct Case {
    const char* name;
    Script script;
    Config cfg;
    std::string want;  // the error text, or a part of it
    bool exact = true;
  };
  Script still;
  still.pictures = Scene(synth::Scene::Static, 1);
  Script undone;
  undone.pictures = {blocks[0], blocks[1], blocks[0]};
  Script broken;
  // The marker is missing in the middle picture alone, so a check of just the first or the last
  // would not find it.
  broken.pictures = {blocks[0], noMarker, blocks[1]};
  Script keysFail;
  keysFail.keyStatus = proto::StatusFailed;
  Script hangUp;
  hangUp.hangUpAfterHello = true;
  Script shortSession;
  shortSession.pictures = Scene(synth::Scene::Blocks, 1);
  shortSession.hangUpAfterPictures = true;

  Config base;
  base.Timeout = 10s;
  Config stillCfg = base;
  stillCfg.Timeout = 2s;
  Config one = base;
  // With one picture wanted, the first and the last are the same picture, which must not be taken
  // for a source that did not animate.
  one.Frames = 1;
  Config markers = base;
  markers.CheckMarkers = true;
  Config input = base;
  input.SendInput = true;

  Case cases[] = {
      {"still screen", still, stillCfg,
       "probe: timeout after 2s: 1 of 3 pictures, 0 of 0 receipts, 0 failed (a host showing "
       "a still screen sends one picture and no more)"},
      {"still screen, one picture wanted", still, one, ""},
      {"a change undone", undone, base,
       "probe: the first and the last picture are identical; the source did not animate"},
      {"a broken marker", broken, markers,
       "probe: synth: top-left marker is B,G,R = 0,0,0, want 0,0,255 (picture flipped, mirrored "
       "or colour order wrong?)"},
      {"failed key receipts", keysFail, input, "probe: 2 input receipts reported failure"},
      {"hung up before a picture", hangUp, input,
       "probe: the session ended before the first picture: ", false},
      {"hung up after one picture", shortSession, base,
       "probe: the session ended after 1 of 3 pictures and 0 of 0 receipts: ", false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = Serve(c.script);
    c.cfg.Addr = host->Addr();
    c.cfg.Fingerprint = host->Fingerprint();
    auto [res, err] = probe::Run(Context(), c.cfg);
    EXPECT_EQ(res.Error, err.message());
    if (c.exact) {
      EXPECT_EQ(err.message(), c.want);
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.want));
    }
    EXPECT_TRUE(res.Connected);
    if (c.cfg.CheckMarkers) {
      EXPECT_EQ(res.MarkersOK, std::optional<bool>(false));
    }
    if (std::string(c.name) == "failed key receipts") {
      EXPECT_EQ(res.ReceiptFailures, 2);
    }
    if (std::string(c.name) == "hung up before a picture") {
      EXPECT_EQ(res.Frames, 0);
      // The host hung up before it sent a welcome, so the version must have been settled without
      // one.
      EXPECT_EQ(res.Protocol, 1);
    }
  }
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ProbeTest, FailuresBeforeTheSession) {
  auto host = Serve(Script{});
  Config c = config(*host);
  // A well-formed fingerprint that is not this host's, so the run gets as far as connecting and
  // fails on the pin.
  c.Fingerprint = std::string(64, 'a');
  auto [res, err] = probe::Run(Context(), c);
  EXPECT_THAT(err.message(), HasSubstr("probe: connect to " + c.Addr + ": "));
  EXPECT_THAT(err.message(), HasSubstr("host identity changed"));
  EXPECT_FALSE(res.Connected);
  EXPECT_EQ(res.Protocol, 0);
  EXPECT_EQ(leftovers(), 0u);

  Config none;
  none.Addr = c.Addr;
  auto [res2, err2] = probe::Run(Context(), none);
  EXPECT_EQ(err2.message(), "probe: an address and the host's fingerprint are both required");
  EXPECT_EQ(res2.Error, err2.message());
  EXPECT_EQ(res2.Addr, c.Addr);
  EXPECT_GE(res2.DurationMS, 0);
  EXPECT_EQ(leftovers(), 0u) << "nothing was made on disk";
}

TEST_F(ProbeTest, AnInterruptEndsTheRun) {
  Context ctx;
  Canceler cancel;
  std::tie(ctx, cancel) = WithCancel(Context());
  Script s;
  s.pictures = Scene(synth::Scene::Static, 1);
  // Runs on the host's thread. The script has no second picture, so the count stays at one, and
  // without this cancel the run would last until its deadline.
  s.onFirstAck = [cancel] { cancel(); };
  auto host = Serve(s);
  Config c = config(*host);
  auto [res, err] = probe::Run(ctx, c);
  EXPECT_THAT(err.message(), HasSubstr("probe: the session ended after 1 of 3 pictures"));
  EXPECT_THAT(err.message(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace vl::probe
