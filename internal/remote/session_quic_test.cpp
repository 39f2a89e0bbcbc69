// Whole sessions over real QUIC on the loopback interface, in both protocol versions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "remote/session.h"
#include "remote/scripted_host_test.h"
#include "remote/session_fakes_test.h"
#include "remote/testviewer_test.h"
#include "synth/synth.h"
#include "testsupport/identity.h"

namespace vl::remote {
namespace {

using namespace std::chrono_literals;

// The function-local static runs IdentityPEM once, on the first call, so every viewer in this test
// program presents the same identity. It is returned by reference and lives until the program
// ends.
const std::string& viewerPEM() {
  static const std::string pem = testsupport::IdentityPEM();
  return pem;
}

// The canceler is moved out to the caller's vector so that it outlives this call. Declare keep
// before the context and leave it in place while the context is in use.
Context within(Duration d, std::vector<Canceler>& keep) {
  auto [ctx, cancel] = WithTimeout(Context(), d);
  keep.push_back(cancel);
  return ctx;
}

class LoopbackSession : public ::testing::TestWithParam<int> {};

TEST_P(LoopbackSession, PicturesInputAndTheViewersGoodbye) {
  const int version = GetParam();
  std::vector<Canceler> keep;
  Context ctx = within(30s, keep);

  auto listener = listen("127.0.0.1:0", HighestVersion, testing::HostCertificate());
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto scene = synth::NewScene(synth::Scene::Blocks, 320, 240);
  ASSERT_TRUE(scene.ok());
  std::shared_ptr<tile::Source> source = std::move(*scene);
  auto typist = std::make_shared<fakes::Typist>();
  auto dedup = std::make_shared<input::Dedup>();

  std::string viewerFP;
  std::mutex mu;
  std::vector<PeerInfo> peers;
  Options opts;
  opts.FPS = 60;
  opts.HostName = "desk";
  opts.InputController = std::make_shared<InputController>(typist);
  // The verdict depends on the password, so the session below is admitted only if "pw" came
  // through the hello intact. Serve runs on the host thread, hence mu around what the test body
  // reads later.
  opts.Check = [&](std::string_view fp, std::string_view, std::string_view pw) {
    std::lock_guard lk(mu);
    viewerFP = fp;
    return trust::CheckResult{pw == "pw" ? trust::Verdict::Verified : trust::Verdict::BadCode,
                              Error()};
  };
  opts.OnPeer = [&](const PeerInfo& p) {
    std::lock_guard lk(mu);
    peers.push_back(p);
  };
  // It starts as an error, so a host thread that never reaches the end of Serve cannot pass for a
  // clean session. It is read only after the join and needs no lock.
  Error served = Error("not served");
  // Accept and Serve both block, so the host gets its own thread while the test body plays the
  // viewer.
  std::thread host([&] {
    auto conn = (*listener)->Accept(ctx);
    if (!conn) {
      served = conn.error();
      return;
    }
    served = Serve(ctx, *conn, source, typist, dedup, opts);
  });

  auto viewer = testing::Viewer::Connect(ctx, (*listener)->Addr(), testing::HostCertificate().Fingerprint(),
                                         viewerPEM(), version,
                                         proto::HelloV1{static_cast<uint16_t>(version), proto::CapCursor, "pw", "laptop"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  testing::Viewer& v = **viewer;
  EXPECT_EQ(v.codec->version(), version);
  // Version 0 has no welcome to compare. The bits of 3 are what a synthetic scene and an injector
  // that can type give together.
  if (version >= 1) {
    EXPECT_EQ(v.welcome, (proto::WelcomeV1{static_cast<uint16_t>(version), proto::Caps(3), 320, 240, "desk"}));
  }

  uint32_t last = 0;
  // Sequence numbers must grow but need not be consecutive. The marker check gets 48 instead of 0
  // once the viewer holds lossy tiles, whose pixels need not match exactly.
  for (int i = 0; i < 4; ++i) {
    auto h = v.Next(ctx);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_GT(h->Seq, last);
    last = h->Seq;
    EXPECT_EQ(h->W, 320);
    EXPECT_EQ(h->H, 240);
    { Error m = synth::VerifyMarkers(v.picture, v.lossyTiles ? 48 : 0); EXPECT_FALSE(m) << "update " << h->Seq << ": " << m.message(); }
  }

  // An input with an op id is answered once and applied once, also when repeated.
  for (int i = 0; i < 2; ++i) {
    // Both rounds send op id 7. Each must get its own Applied receipt, yet the typist must have
    // seen one input after the loop: the repeat is answered without being injected again.
    ASSERT_FALSE(v.codec->writeInput(*v.control, {7, proto::KindMove, 10, 20, 0}));
    auto r = v.codec->readHostMsg(*v.control);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->OpID, 7u);
    EXPECT_EQ(r->Status, proto::StatusApplied);
  }
  EXPECT_EQ(typist->Inputs().size(), 1u);

  ASSERT_FALSE(v.control->Close());  // the viewer's goodbye: the end of its control stream
  EXPECT_TRUE(v.conn->WaitEnded(ctx));
  quic::CloseCause cause = v.conn->Cause();
  EXPECT_EQ(cause.kind, quic::CloseCause::Kind::Application);
  EXPECT_TRUE(cause.remote);
  EXPECT_EQ(cause.code, 0u);
  EXPECT_EQ(cause.reason, "session ended");
  // The join comes before served is read; it also means that no callback can still be adding to
  // peers.
  host.join();
  EXPECT_FALSE(served) << served.message();

  std::lock_guard lk(mu);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Version, version);
  // The viewer was given the name "laptop" in all versions, but a version 0 hello does not carry
  // it.
  EXPECT_EQ(peers[0].Name, version >= 1 ? "laptop" : "");
  EXPECT_EQ(viewerFP.size(), 64u);
}

// The parameter is both the version the viewer offers and the suffix of the test's name, as in V2.
// The host offers HighestVersion in each run, so V1 and V0 also cover an older viewer at a current
// host.
INSTANTIATE_TEST_SUITE_P(Versions, LoopbackSession, ::testing::Values(2, 1, 0),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return "V" + std::to_string(i.param);
                         });

// Every pairing of old and new sides ends on the highest version both speak.
TEST(Listen, SettlesOnTheHighestCommonVersion) {
  std::vector<Canceler> keep;
  Context ctx = within(20s, keep);
  // The nine rows are all pairings of 0, 1 and 2, and want follows the smaller number: host 1 with
  // viewer 2 gives "vorla/1". Version 0 is the identifier without a number.
  struct {
    int highest;
    int viewer;
    std::string want;  // empty: the handshake fails
  } cases[] = {{2, 2, "vorla/2"}, {2, 1, "vorla/1"}, {2, 0, "vorla"}, {1, 2, "vorla/1"},
               {1, 1, "vorla/1"}, {1, 0, "vorla"},   {0, 2, "vorla"},   {0, 1, "vorla"},
               {0, 0, "vorla"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "host " << c.highest << ", viewer " << c.viewer);
    auto l = listen("127.0.0.1:0", c.highest, testing::HostCertificate());
    ASSERT_TRUE(l.ok()) << l.error().message();
    // Dialling directly with the viewer's protocol list tests the negotiation alone; no hello is
    // sent and no session is served.
    quic::TlsConfig tls{viewerPEM(), alpnList(c.viewer), nullptr};
    auto conn = quic::Dial(ctx, (*l)->Addr(), tls);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ((*conn)->ALPN(), c.want);
    // Dial has already returned, so the connection is waiting to be accepted and no host thread is
    // needed.
    auto accepted = (*l)->Accept(ctx);
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ((*accepted)->PeerCertificates().size(), 1u) << "the viewer's certificate";
  }
}

}  // namespace
}  // namespace vl::remote
