/*
 * Runs the viewer's connection against a scripted host in the same process, and checks the
 * fingerprint parser and the outbox on their own. Viewer builds the options, Connect dials and
 * accepts at the same time, and Running keeps the blocking Run on a thread of its own. The body of
 * a test then plays the host and takes an ack, a receipt or a callback's record as proof of how
 * far the client has come. What callbacks record is shared between threads and sits behind a
 * mutex. Limits and the clipboard callback are set before Run starts, and Close comes before the
 * join, because Run returns only on a failure.
 */
#include "remote/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "clipboard/clipboard.h"
#include "remote/scripted_host_test.h"
#include "testsupport/pipe.h"
#include "testsupport/tempdir.h"

namespace vl::remote {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HostSide;
using testing::ScriptedHost;
using testing::Within;

TEST(NormalizeFingerprint, AcceptsTheUsualSpellings) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string colons;
  // The separator goes in front of every pair but the first, giving "01:23:45" and so on with no
  // colon at either end.
  for (size_t i = 0; i < hex.size(); i += 2) colons += std::string(i ? ":" : "") + hex.substr(i, 2);
  std::string upper = hex;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF, and a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The accepted spellings include two white-space characters outside ASCII, U+00A0 and U+3000.
  // Several of the refused ones drop one digit and add one other byte, so they keep 64 characters
  // and can fail only for what that byte is, not for the length.
  struct {
    std::string in;
    bool ok;
  } cases[] = {
      {hex, true},
      {upper, true},
      {colons, true},
      {hex.substr(0, 32) + " \n\t" + hex.substr(32) + "\n", true},
      {hex.substr(0, 16) + "\u00a0" + hex.substr(16, 16) + "\u3000" + hex.substr(32), true},
      {hex.substr(1), false},
      {hex + "0", false},
      {hex.substr(1) + "g", false},
      {hex.substr(1) + "-", false},
      {"", false},
      {hex.substr(1) + "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [out, ok] = NormalizeFingerprint(c.in);
    EXPECT_EQ(ok, c.ok);
    // The text is compared only on success; what comes back beside false is left open.
    if (c.ok) {
      EXPECT_EQ(out, hex);
    }
  }
}

// An empty fp leaves the check of the host to the known-hosts store given to the dial. The name is
// fixed so that the hello can be compared without depending on the computer's own name.
DialOptions Viewer(const std::string& fp) {
  DialOptions o;
  o.Certificate = testing::ViewerCertificate();
  o.Fingerprint = fp;
  o.Name = "test viewer";
  return o;
}

// Dials host while it accepts; both sides of the connection.
struct Pair {
  // Null when the dial or the accept failed, so it has to be checked before host is used.
  std::shared_ptr<Client> client;
  HostSide host;
};
Pair Connect(ScriptedHost& host, DialOptions o, std::shared_ptr<trust::KnownHosts> store = nullptr) {
  // Dialing includes the hello, which the host has to be there to take, so the accept runs on
  // another thread. A future from std::async waits in its destructor: when the dial fails and this
  // function returns early, it still stays until Accept has ended, which keeps the reference to
  // host valid.
  auto side = std::async(std::launch::async, [&] { return host.Accept(Within(10s)); });
  Result<std::shared_ptr<Client>> c =
      dialWith(Within(10s), host.Addr(), std::move(store), o, testing::TestTransport());
  if (!c) {
    ADD_FAILURE() << c.error().message();
    return {};
  }
  Result<HostSide> s = side.get();
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return {};
  }
  return Pair{*c, *s};
}

// Nothing has to listen at the address, since both errors expected here are about how to check the
// host and not about reaching it. The first pin is no hex text; the second dial has neither a pin
// nor a store.
TEST(Dial, RefusesWhatCannotCheckTheHost) {
  auto r = DialWith(Within(1s), "127.0.0.1:1", nullptr, Viewer("abc:xyz"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "remote: \"abc:xyz\" is not a certificate fingerprint (want 64 hex digits)");
  r = DialWith(Within(1s), "127.0.0.1:1", nullptr, Viewer(""));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "remote: no host store and no expected fingerprint to check the host against");
}

TEST(Dial, WrongPinFailsTheHandshake) {
  ScriptedHost host;
  // The viewer's own fingerprint serves as a well-formed pin that is not the host's, so the dial
  // gets past the parsing and fails on the comparison. No store is given, which shows that a pin
  // is enough for the check.
  const std::string other = testing::ViewerCertificate().Fingerprint();
  auto r = dialWith(Within(5s), host.Addr(), nullptr, Viewer(other), testing::TestTransport());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("host identity changed"));
}

TEST(Dial, SaysHelloInTheNegotiatedVersion) {
  struct {
    bool forceV0, cursor;
    std::string alpn;
    int version;
  } cases[] = {{false, true, "vorla/1", 1}, {true, false, "vorla", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpn);
    ScriptedHost host;
    DialOptions o = Viewer(host.Fingerprint());
    // The pin may be written in upper case with colons.
    std::string fp;
    // Takes the 64 digits two at a time, so the pin differs from the host's own spelling in case
    // and separators only.
    for (size_t i = 0; i < 64; i += 2) {
      fp += std::string(i ? ":" : "") + host.Fingerprint().substr(i, 2);
    }
    for (char& ch : fp) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    o.Fingerprint = fp;
    o.ForceV0 = c.forceV0;
    o.WantCursor = c.cursor;
    o.Password = "123456";
    Pair p = Connect(host, o);
    ASSERT_TRUE(p.client);
    EXPECT_EQ(p.host.conn->ALPN(), c.alpn);
    EXPECT_EQ(p.client->Version(), c.version);
    EXPECT_EQ(p.host.hello.Password, "123456");
    if (c.version == 1) {
      EXPECT_EQ(p.host.hello.Name, "test viewer");
      EXPECT_EQ(p.host.hello.Version, 1);
      EXPECT_EQ(p.host.hello.Caps, proto::CapCursor);
      // No welcome has been sent at this point, so an answer here would mean that the client made
      // up the host's information.
      EXPECT_FALSE(p.client->Host()) << "version 1 waits for the welcome";
    } else {
      // Version 0 has no welcome: the host is known, and empty, at once.
      std::optional<HostInfo> h = p.client->Host();
      ASSERT_TRUE(h);
      EXPECT_EQ(h->Version, 0);
      EXPECT_EQ(h->Caps, proto::Caps());
      EXPECT_EQ(h->W, 0);
      EXPECT_EQ(h->Name, "");
    }
    p.client->Close();
  }
}

// The clipboard is asked for in a version-2 hello only: a version-1 hello stays as
// it always was.
TEST(Dial, AsksForTheClipboardInVersionTwoOnly) {
  const proto::Caps both = proto::CapClipToViewer | proto::CapClipFromViewer;
  const struct {
    int offered;
    bool want;
    proto::Caps caps;
  } cases[] = {{2, true, both}, {2, false, {}}, {1, true, {}}};
  for (const auto& c : cases) {
    // The host speaks versions up to 2, so the agreed version is the one the viewer offers: 2 in
    // the first two cases and 1 in the third, where the wish for the clipboard must leave the caps
    // empty.
    ScriptedHost host(alpnList(2));
    DialOptions o = Viewer(host.Fingerprint());
    o.MaxVersion = c.offered;
    o.WantClipboard = c.want;
    Pair p = Connect(host, o);
    ASSERT_TRUE(p.client);
    EXPECT_EQ(p.client->Version(), c.offered);
    EXPECT_EQ(p.host.hello.Version, c.offered) << "the hello says the version";
    EXPECT_EQ(p.host.hello.Caps, c.caps) << c.offered << c.want;
    p.client->Close();
  }
}

TEST(Dial, OnlyVersionZeroWhenForced) {
  ScriptedHost host({"vorla/1"});  // a host that speaks version 1 alone
  DialOptions o = Viewer(host.Fingerprint());
  o.ForceV0 = true;
  // With version 1 withheld the two sides have no protocol in common, and the dial has to fail
  // instead of quietly offering more than it was told to.
  auto r = dialWith(Within(5s), host.Addr(), nullptr, o, testing::TestTransport());
  EXPECT_FALSE(r.ok());
}

using TrustOnFirstUse = testsupport::TempDirTest;

std::shared_ptr<trust::KnownHosts> Hosts(const std::string& path) {
  return std::make_shared<trust::KnownHosts>(std::make_shared<trust::Store>(path));
}

// The steps build on one another through the same store: first sight keeps the host, a changed
// record refuses it, a pin puts it back, and a dial without a pin then passes on the record alone.
TEST_F(TrustOnFirstUse, RemembersTheHostThenHoldsItToThat) {
  auto hosts = Hosts(dir_ + "/hosts.json");
  ScriptedHost host;
  std::string seen;
  DialOptions o = Viewer("");
  // The callback writes to a local from the transport's thread during the handshake. The local is
  // read only after the dial has returned, and it outlives every dial that uses these options.
  o.OnHostFingerprint = [&](std::string_view fp) { seen = fp; };
  Pair p = Connect(host, o, hosts);
  ASSERT_TRUE(p.client);
  EXPECT_EQ(hosts->Look(host.Addr(), host.Fingerprint()).standing, trust::KnownHosts::Standing::Known);
  EXPECT_EQ(seen, host.Fingerprint());
  p.client->Close();

  // Kept by host and port: another port of the machine is another host.
  const std::string other = testing::ViewerCertificate().Fingerprint();
  // Replacing the record makes the same running host look like one whose identity has changed.
  // Accept returns an Error, which is false on success.
  ASSERT_FALSE(hosts->Accept(host.Addr(), other));
  // Emptied so that the later comparison proves the callback ran again for the refused dial and is
  // not left over from the first one.
  seen.clear();
  auto r = dialWith(Within(5s), host.Addr(), hosts, o, testing::TestTransport());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrHostChanged)) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("host identity changed"));
  EXPECT_EQ(seen, host.Fingerprint()) << "the refused fingerprint is shown to the caller";

  // The pin that names the host's fingerprint gets through and is kept from then on.
  o.Fingerprint = host.Fingerprint();
  p = Connect(host, o, hosts);
  ASSERT_TRUE(p.client);
  p.client->Close();
  EXPECT_EQ(hosts->Look(host.Addr(), host.Fingerprint()).standing, trust::KnownHosts::Standing::Known);
  // Without the pin only the store can vouch for the host, so the next dial succeeds only if the
  // pinned one really replaced the record.
  o.Fingerprint.clear();
  p = Connect(host, o, hosts);
  ASSERT_TRUE(p.client) << "a plain dial after the pin";
  p.client->Close();
}

// With a damaged record of known hosts no host is trusted at first sight.
TEST_F(TrustOnFirstUse, NotAfterTheKnownHostsWereDamaged) {
  // The second argument names a set-aside damaged file. Giving that path is enough to turn first
  // sight from acceptance into a refusal; no such file is created here.
  auto hosts = std::make_shared<trust::KnownHosts>(std::make_shared<trust::Store>(dir_ + "/hosts.json"),
                                                   dir_ + "/hosts.json.corrupt-20240101-000000");
  ScriptedHost host;
  auto r = dialWith(Within(5s), host.Addr(), hosts, Viewer(""), testing::TestTransport());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrHostUnconfirmed)) << r.error().message();
  // The refused dial has not kept the host either: its standing is still unconfirmed afterwards.
  EXPECT_EQ(hosts->Look(host.Addr(), host.Fingerprint()).standing, trust::KnownHosts::Standing::Unconfirmed);
}

TEST_F(TrustOnFirstUse, AFailedSaveIsLoggedAndTheHostUsedAnyway) {
  // A path that leads through a regular file cannot be created, so the save is bound to fail. The
  // temporary stream closes at the end of this statement, which puts the file in place before the
  // store is made.
  std::ofstream(dir_ + "/file") << "a file where a directory should be";
  auto hosts = Hosts(dir_ + "/file/hosts.json");
  ScriptedHost host;
  ::testing::internal::CaptureStderr();
  Pair p = Connect(host, Viewer(""), hosts);
  // Ends the capture before anything is asserted, so a failed assertion that returns early does
  // not leave stderr redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p.client);
  EXPECT_THAT(log, HasSubstr(" pin host " + host.Addr() + ": "));
  EXPECT_EQ(hosts->Look(host.Addr(), host.Fingerprint()).standing, trust::KnownHosts::Standing::Known)
      << "kept in memory";
  p.client->Close();
}

// Runs the client in a task of its own and records what reaches the callbacks.
struct Running {
  std::shared_ptr<Client> client;
  // Guards both vectors: pictures arrive on the client's picture task and receipts on its control
  // task, while the test's thread reads them.
  std::mutex mu;
  std::vector<uint32_t> firstPixels;  // the first 4 bytes of every delivered picture
  std::vector<std::pair<uint64_t, uint8_t>> receipts;
  // Has to stand before result, which takes its future from it; members are initialized in the
  // order they are declared.
  std::promise<Error> done;
  std::future<Error> result = done.get_future();
  std::thread task;

  explicit Running(std::shared_ptr<Client> c, Context ctx = Context()) : client(std::move(c)) {
    // Started in the constructor's body, when every member the callbacks use is already built. The
    // context is copied into the thread, so the caller's may go away.
    task = std::thread([this, ctx] {
      done.set_value(client->Run(
          ctx,
          [this](const tile::Frame& f, const std::vector<tile::Rect>&) {
            uint32_t v;
            // Copying the bytes avoids reading the pixel buffer through a pointer of another type.
            // With a Solid picture the byte order does not matter either: the value 3 reads as
            // 0x03030303 on any machine.
            std::memcpy(&v, f.Pix.data(), 4);
            std::lock_guard lk(mu);
            firstPixels.push_back(v);
          },
          [this](uint64_t op, uint8_t st) {
            std::lock_guard lk(mu);
            receipts.emplace_back(op, st);
          }));
    });
  }
  ~Running() {
    // Closing first is what makes Run return; joining first could wait forever, since a default
    // context does not end the run.
    client->Close();
    task.join();
  }
  std::vector<uint32_t> pictures() {
    std::lock_guard lk(mu);
    return firstPixels;
  }
};

tile::Frame Solid(int w, int h, uint8_t v) {
  tile::Frame f(w, h);
  std::fill(f.Pix.begin(), f.Pix.end(), v);
  return f;
}

// Dropped updates are proved by the acks around them: after the repeat of 1 and the short header,
// the next ack must be 3. An ack for a dropped update would turn up in its place.
TEST(Pictures, RepeatsAndShortHeadersAreDroppedWithoutAnAck) {
  ScriptedHost host;
  Pair p = Connect(host, Viewer(host.Fingerprint()));
  ASSERT_TRUE(p.client);
  Running run(p.client);
  HostSide& h = p.host;
  ASSERT_FALSE(h.SendPicture(1, Solid(100, 70, 1)));
  // A failed read counts as 0, a number no picture here carries, so it fails the comparison
  // instead of needing a check of its own.
  ASSERT_EQ(h.NextAck().value_or(0), 1u);
  ASSERT_FALSE(h.SendPicture(1, Solid(100, 70, 2)));   // a repeat: not shown, not acked
  ASSERT_FALSE(h.SendRaw(std::vector<uint8_t>(7, 9)));  // a short header: dropped
  ASSERT_FALSE(h.SendPicture(3, Solid(100, 70, 3)));
  ASSERT_EQ(h.NextAck().value_or(0), 3u);
  ASSERT_FALSE(h.SendPicture(2, Solid(100, 70, 4)));  // older than the last one
  ASSERT_FALSE(h.SendPicture(4, Solid(130, 70, 5)));  // a new size
  ASSERT_EQ(h.NextAck().value_or(0), 4u);
  // The fills 2 and 4 are missing because their updates repeated or preceded a number already
  // shown. Reading the list without waiting relies on a picture's callback running before its ack
  // is sent.
  EXPECT_THAT(run.pictures(), ::testing::ElementsAre(0x01010101u, 0x03030303u, 0x05050505u));
}

TEST(Pictures, FatalUpdatesEndTheRun) {
  // The three updates fail at different depths: in the header's dimensions, at the size limit with
  // 101 bytes against 100, and inside a tile after a valid header. Every text is compared whole,
  // so a failure at the wrong stage shows.
  struct {
    const char* name;
    std::vector<uint8_t> update;
    size_t maxFrame;
    const char* want;
  } cases[] = {
      {"16385x1", [] {
         auto b = proto::EncodePictureHeader({1, 16385, 1});
         return std::vector<uint8_t>(b.begin(), b.end());
       }(), 138412032, "proto: frame size out of range"},
      {"above the size limit", std::vector<uint8_t>(101, 0), 100,
       "remote: update exceeds the size limit"},
      {"a bad tile", [] {
         auto b = proto::EncodePictureHeader({1, 64, 64});
         std::vector<uint8_t> u(b.begin(), b.end());
         u.insert(u.end(), {0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3});
         return u;
       }(), 138412032, "tile: bad solid payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    Pair p = Connect(host, Viewer(host.Fingerprint()));
    ASSERT_TRUE(p.client);
    // A plain field that the run's tasks read without a lock, so it must be set before Running
    // starts them.
    p.client->maxFrame = c.maxFrame;
    Running run(p.client);
    ASSERT_FALSE(p.host.SendRaw(c.update));
    // Waiting with a limit first means that a run which wrongly goes on fails here after 10 s; get
    // alone would block for good.
    ASSERT_EQ(run.result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.result.get().message(), c.want);
    EXPECT_TRUE(run.pictures().empty());
  }
}

// A host that alternates between two sizes costs the viewer no new picture per
// update: the picture keeps its storage across sizes. Once the host stays small, a
// few updates later the storage of the large size is given back.
TEST(Pictures, StorageOutlivesSizeChangesAndIsGivenBackAfterABurst) {
  const tile::Frame big = Solid(640, 480, 1), small = Solid(320, 240, 2);
  const size_t bigBytes = big.Pix.size(), smallBytes = small.Pix.size();
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    ScriptedHost host(alpnList(version));
    Pair p = Connect(host, Viewer(host.Fingerprint()));
    ASSERT_TRUE(p.client);
    std::mutex mu;
    std::vector<std::pair<size_t, size_t>> seen;  // the picture's bytes, its storage's
    std::promise<Error> done;
    std::thread task([&] {
      done.set_value(p.client->Run(
          Context(),
          [&](const tile::Frame& f, const std::vector<tile::Rect>&) {
            std::lock_guard lk(mu);
            // The capacity is recorded beside the size because a vector made smaller keeps its
            // storage, and that difference is what this test measures.
            seen.emplace_back(f.Pix.size(), f.Pix.capacity());
          },
          nullptr));
    });
    uint32_t seq = 0;
    // Waiting for the ack before the next update keeps the two sides in step, so 60 updates give
    // 60 callbacks. An ASSERT inside a lambda leaves only the lambda, not the test.
    auto send = [&](const tile::Frame& f) {
      ASSERT_FALSE(p.host.SendPicture(++seq, f));
      ASSERT_EQ(p.host.NextAck().value_or(0), seq);
    };
    // Even turns send the large picture and odd ones the small, so update 0 sets the storage that
    // the following small pictures must not shrink.
    for (int i = 0; i < 40; i++) send(i % 2 ? small : big);
    for (int i = 0; i < 20; i++) send(small);
    p.client->Close();
    task.join();
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 60u);
    for (size_t i = 0; i < 40; i++) {
      EXPECT_EQ(seen[i].first, i % 2 ? smallBytes : bigBytes) << i;
      EXPECT_GE(seen[i].second, bigBytes) << "update " << i << " while sizes alternate";
    }
    // Only the last update is checked, so the point where the storage shrinks may move, as long as
    // it falls within the closing run of small pictures.
    EXPECT_EQ(seen.back().second, smallBytes) << "given back once the large size is past";
  }
}

TEST(Pictures, AStalledUpdateIsCancelledAndTheSessionGoesOn) {
  ScriptedHost host;
  Pair p = Connect(host, Viewer(host.Fingerprint()));
  ASSERT_TRUE(p.client);
  // Shortened before the run starts, so that giving up the stuck stream takes a fraction of a
  // second and not the default 15 s.
  p.client->stall = 200ms;
  Running run(p.client);
  HostSide& h = p.host;
  auto stuck = h.conn->OpenUniStream();
  ASSERT_TRUE(stuck.ok());
  ASSERT_FALSE((*stuck)->Write(std::vector<uint8_t>{1, 0, 0, 0}));  // and then nothing
  // The receiver takes streams one after the other: this update comes through
  // only once the stuck one has been given up.
  ASSERT_FALSE(h.SendPicture(1, Solid(64, 64, 7)));
  EXPECT_EQ(h.NextAck().value_or(0), 1u);
  // Given up by a cancel-read: writing to it fails once the host has heard so.
  Error werr;
  // The cancel needs time to travel, and writes made before it arrives still succeed. The loop
  // tries up to 500 times with 10 ms between tries, about 5 s, and stops at the first error.
  for (int i = 0; i < 500 && !werr; i++) {
    werr = (*stuck)->Write(std::vector<uint8_t>(1, 0));
    if (!werr) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(Is(werr, quic::ErrStreamStopped)) << werr.message();
  // A future that is not ready shows that Run is still receiving: losing one update did not end
  // the session.
  EXPECT_EQ(run.result.wait_for(0s), std::future_status::timeout);
}

TEST(Control, WelcomeAndReceiptsReachTheCaller) {
  ScriptedHost host;
  Pair p = Connect(host, Viewer(host.Fingerprint()));
  ASSERT_TRUE(p.client);
  Running run(p.client);
  proto::WelcomeV1 w{1, proto::CapText | proto::CapWheelH, 1920, 1080, "desk"};
  ASSERT_FALSE(p.host.Welcome(w));
  ASSERT_TRUE(p.client->WaitHost(Within(5s)));
  // Both receipts follow on the same control stream, so once they have arrived this second welcome
  // has been read too, and the later look at Host shows that it changed nothing.
  ASSERT_FALSE(p.host.Welcome({1, proto::Caps(), 1, 1, "second"}));  // the first one counts
  ASSERT_FALSE(p.host.Receipt(5, proto::StatusApplied));
  ASSERT_FALSE(p.host.Receipt(6, proto::StatusFailed));
  // Polls for at most about 5 s. The inner block releases the lock before the sleep, otherwise the
  // receipt callback could hardly get in.
  for (int i = 0; i < 1000; i++) {
    {
      std::lock_guard lk(run.mu);
      if (run.receipts.size() == 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::optional<HostInfo> info = p.client->Host();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, 1);
  EXPECT_EQ(info->Caps, proto::CapText | proto::CapWheelH);
  EXPECT_EQ(info->W, 1920);
  EXPECT_EQ(info->H, 1080);
  EXPECT_EQ(info->Name, "desk");
  std::lock_guard lk(run.mu);
  EXPECT_THAT(run.receipts, ::testing::ElementsAre(std::pair<uint64_t, uint8_t>{5, 1},
                                                   std::pair<uint64_t, uint8_t>{6, 2}));
}

TEST(Input, InputsAndTextsGoOutInOrder) {
  for (bool v0 : {false, true}) {
    SCOPED_TRACE(v0 ? "version 0" : "version 1");
    ScriptedHost host;
    DialOptions o = Viewer(host.Fingerprint());
    o.ForceV0 = v0;
    Pair p = Connect(host, o);
    ASSERT_TRUE(p.client);
    Client& c = *p.client;
    const size_t max = v0 ? proto::MaxTextV0 : proto::MaxTextV1;
    // The op id is checked before the host's abilities: text is not yet allowed here, and still id
    // 0 gets the error about the id, while id 1 gets the one about support.
    EXPECT_EQ(c.SendText(0, "x").message(),
              "remote: text needs a non-zero op id to be acknowledged");
    EXPECT_EQ(c.SendText(1, "x").message(), "remote: the host does not support this");
    if (v0) {
      // Version 0 has no welcome that could grant text, so the caller has to state the ability
      // itself before SendText accepts anything.
      c.Assume(proto::CapText);
    } else {
      ASSERT_FALSE(p.host.Welcome({1, proto::CapText, 64, 64, "h"}));
      // A run whose picture task ends at once; its control task goes on and takes
      // the welcome in.
      (void)c.Run(Within(1ms), [](const tile::Frame&, const std::vector<tile::Rect>&) {}, nullptr);
      ASSERT_TRUE(c.WaitHost(Within(5s)));
    }
    // One byte over the limit is refused while exactly max bytes go through below, which pins the
    // boundary for both versions.
    EXPECT_EQ(c.SendText(1, std::string(max + 1, 'a')).message(),
              "remote: text is longer than one message carries");
    ASSERT_FALSE(c.SendInput(7, proto::KindKeyDown, 0, 0, 65));
    ASSERT_FALSE(c.SendText(8, std::string(max, 'a')));
    auto in = p.host.Next();
    ASSERT_TRUE(in.ok()) << in.error().message();
    EXPECT_EQ(in->Type, proto::TypeInput);
    EXPECT_EQ(in->Input, (proto::Input{7, proto::KindKeyDown, 0, 0, 65}));
    auto text = p.host.Next();
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(text->Type, proto::TypeText);
    EXPECT_EQ(text->OpID, 8u);
    EXPECT_EQ(text->Text.size(), max);
    c.Close();
    EXPECT_EQ(c.SendInput(9, proto::KindKeyUp, 0, 0, 65).message(), "remote: the connection is closed");
    // The orderly close ends the control stream: the host reads its end.
    EXPECT_TRUE(Is(p.host.Next().error(), ErrEOF));
  }
}

// What the host's clipboard frames become for the caller: texts, and refusals
// that end nothing; and this viewer's texts going out in pieces, never one the
// host holds already.
TEST(Clipboard, TextsCrossBothWays) {
  ScriptedHost host(alpnList(2));
  DialOptions o = Viewer(host.Fingerprint());
  o.WantClipboard = true;
  Pair p = Connect(host, o);
  ASSERT_TRUE(p.client);
  Client& c = *p.client;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // texts, and refusals as "! message"
  // Installed before Run because the control task calls it without further arrangement. It only
  // records and signals, as it must not close the client.
  c.OnClipboard([&](Result<std::string> t) {
    std::lock_guard lk(mu);
    got.push_back(t ? *t : "! " + t.error().message());
    cv.notify_all();
  });
  // Waits until n entries are there or 10 s have passed, then returns a copy of whatever came, so
  // a shortfall shows up as a readable mismatch.
  auto heard = [&](size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
    return got;
  };
  EXPECT_EQ(c.SendClipboard("early").message(), "remote: the host does not take this viewer's clipboard");
  Running run(p.client);
  ASSERT_FALSE(p.host.Welcome({2, proto::CapClipToViewer | proto::CapClipFromViewer, 64, 64, "h"}));
  ASSERT_TRUE(c.WaitHost(Within(5s)));

  const codec& cd = *p.host.cd;
  // The six bytes are split inside a two-byte character: two bytes at offset 0, then four at
  // offset 2. Neither piece is valid UTF-8 alone, so the text may be judged only once it is whole.
  ASSERT_FALSE(cd.writeClip(*p.host.ctrl, true, 6, 0, "h\xC3"));
  ASSERT_FALSE(cd.writeClip(*p.host.ctrl, true, 6, 2, "\xA9llo"));
  // The byte FF cannot occur in UTF-8. The refusal goes to the callback as an error and the
  // connection lives on, as the exchanges further down show.
  ASSERT_FALSE(cd.writeClip(*p.host.ctrl, true, 2, 0, "\xFF!"));
  EXPECT_THAT(heard(2), ::testing::ElementsAre("h\xC3\xA9llo",
                                               "! remote: the host's clipboard text was refused: clipboard: the text "
                                               "is not UTF-8 (byte 1 of 2)"));

  // The host's text does not go back; this viewer's own goes in pieces, its line
  // ends turned into LF; refusals are the caller's to show.
  EXPECT_FALSE(c.SendClipboard("h\xC3\xA9llo"));
  // Filled to at least two pieces' length before conversion. Turning CR LF into LF removes at most
  // one byte in five here, so at least 1.6 pieces remain and the text cannot fit in one.
  std::string mine = "one\r\ntwo\r\n";
  while (mine.size() < 2 * proto::MaxClipPiece) mine += "more\r\n";
  EXPECT_FALSE(c.SendClipboard(mine));
  // The two refused texts must not disturb the one already on its way, which is still expected to
  // arrive whole.
  EXPECT_TRUE(Is(c.SendClipboard(""), clipboard::ErrEmpty));
  EXPECT_TRUE(Is(c.SendClipboard(std::string(proto::MaxClipText + 1, 'x')), clipboard::ErrTooLarge));
  ASSERT_FALSE(c.SendInput(3, proto::KindKeyDown, 0, 0, 65));
  clipReceiver in;
  std::optional<std::string> text;
  bool input = false;
  // Input may overtake pieces of the clipboard text, so the loop accepts the two kinds in any
  // order and ends when it has both. The pieces are joined with the same clipReceiver class the
  // client uses.
  while (!text || !input) {
    Result<proto::Msg> m = p.host.Next();
    ASSERT_TRUE(m.ok()) << m.error().message();
    if (m->Type == proto::TypeInput) input = true;
    if (m->Type != proto::TypeClip) continue;
    clipReceiver::outcome out = in.take(std::move(m->Clip));
    ASSERT_FALSE(out.err) << out.err.message();
    if (out.text) text = std::move(out.text);
  }
  EXPECT_TRUE(*text == clipboard::ToLF(mine));
}

TEST(Clipboard, AHostThatDidNotGrantItIsToldOnce) {
  ScriptedHost host(alpnList(2));
  DialOptions o = Viewer(host.Fingerprint());
  o.WantClipboard = true;
  Pair p = Connect(host, o);
  ASSERT_TRUE(p.client);
  std::mutex mu;
  std::vector<std::string> got;
  p.client->OnClipboard([&](Result<std::string> t) {
    std::lock_guard lk(mu);
    got.push_back(t ? *t : "! " + t.error().message());
  });
  // Declared after the mutex and the list, so it is destroyed first and ends the client while what
  // the callback refers to still exists.
  Running run(p.client);
  ASSERT_FALSE(p.host.Welcome({2, proto::CapText, 64, 64, "h"}));
  ASSERT_FALSE(p.host.cd->writeClip(*p.host.ctrl, true, 1, 0, "a"));
  ASSERT_FALSE(p.host.cd->writeClip(*p.host.ctrl, true, 1, 0, "b"));
  // Serves as a marker: it follows both clipboard frames on the same stream, so its arrival means
  // they have been dealt with and a second complaint would already be in the list.
  ASSERT_FALSE(p.host.Receipt(1, proto::StatusApplied));
  for (int i = 0; i < 1000; i++) {
    {
      std::lock_guard lk(run.mu);
      if (!run.receipts.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lk(mu);
  EXPECT_THAT(got, ::testing::ElementsAre("! remote: the host sent its clipboard without granting it; dropped"));
  EXPECT_EQ(p.client->SendClipboard("x").message(), "remote: the host does not take this viewer's clipboard");
}

TEST(Outbox, MovesCollapseAndTheQueueIsBounded) {
  outbox ob;
  // The entry writes its own number, so the test can tell which of several moves survived by
  // running it.
  auto move = [](int x) {
    return outbox::outMsg{true, [x](Writer& w) {
                            std::string s = std::to_string(x);
                            return w.Write(AsBytes(s));
                          }};
  };
  auto other = [] { return outbox::outMsg{false, [](Writer&) { return Error(); }}; };
  ASSERT_FALSE(ob.push(move(1)));
  ASSERT_FALSE(ob.push(move(2)));  // replaces the first
  EXPECT_EQ(ob.queued(), 1u);
  EXPECT_EQ(ob.pending(), 1);
  ASSERT_FALSE(ob.push(other()));
  ASSERT_FALSE(ob.push(move(3)));  // its predecessor is no move: queued after it
  EXPECT_EQ(ob.queued(), 3u);
  auto batch = ob.take();
  ASSERT_EQ(batch.size(), 3u);
  auto [a, b] = testsupport::NewPipePair();
  ASSERT_FALSE(batch[0].write(*a));
  uint8_t buf[8];
  auto n = b->Read(buf);
  ASSERT_TRUE(n.ok());
  // The later move took over the queued entry: 2 is written where 1 stood, and neither count grew.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "2");
  EXPECT_EQ(ob.queued(), 0u);
  EXPECT_EQ(ob.pending(), 3) << "taken but not yet written";
  // Taking entries does not lower pending; only written does, once for each entry. A flush would
  // otherwise report success while a batch was still being sent.
  for (int i = 0; i < 3; i++) ob.written();

  for (size_t i = 0; i < outbox::kCap; i++) ASSERT_FALSE(ob.push(other()));
  EXPECT_EQ(ob.push(other()).message(), "remote: the host is not keeping up with input");
  // A move lost to a full queue counts as success because a newer position will follow, whereas a
  // lost key or button would leave the host in the wrong state, so those get an error.
  EXPECT_FALSE(ob.push(move(4))) << "a move is dropped silently";
  EXPECT_EQ(ob.queued(), outbox::kCap);
  EXPECT_FALSE(ob.take().back().move);

  ob.fail(Error("remote: boom"));
  EXPECT_EQ(ob.push(other()).message(), "remote: boom");
  // The 1024 entries taken above were not reported as written, yet the failure clears their count
  // as well, since nobody will send them now.
  EXPECT_EQ(ob.pending(), 0);
  ob.fail(Error("remote: later"));
  EXPECT_EQ(ob.err().message(), "remote: boom") << "the first failure stays";
}

TEST(Outbox, FlushWaitsForTheWriterOrGivesUp) {
  outbox ob;
  // The empty function is harmless because nothing here calls it: the stand-alone writer below
  // only takes the entry and reports it written.
  ASSERT_FALSE(ob.push(outbox::outMsg{false, nullptr}));
  EXPECT_EQ(ob.flush(10ms).message(), "remote: input is still waiting to be sent");
  std::thread writer([&] {
    ob.take();
    ob.written();
  });
  // Works whichever thread is first: the flush either finds nothing pending or is woken by
  // written. The entry that outlasted the first flush is the one it waits for.
  EXPECT_FALSE(ob.flush(10s));
  writer.join();
}

// Close returns only after the picture task is done: a callback still running
// when Close starts finishes before Close returns, and writes no ack after it.
TEST(Close, WaitsForThePictureTask) {
  ScriptedHost host;
  Pair p = Connect(host, Viewer(host.Fingerprint()));
  ASSERT_TRUE(p.client);
  std::promise<void> entered;
  std::atomic<bool> release{false}, finished{false};
  std::thread task([&] {
    (void)p.client->Run(
        Context(),
        [&](const tile::Frame&, const std::vector<tile::Rect>&) {
          entered.set_value();
          while (!release.load()) std::this_thread::yield();
          std::this_thread::sleep_for(50ms);  // long after Close has begun
          finished.store(true);
        },
        nullptr);
  });
  ASSERT_FALSE(p.host.SendPicture(1, Solid(64, 64, 1)));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // The host ends the connection as soon as the control stream ends, so Close
  // itself is quick.
  std::thread hostEnd([&] {
    (void)p.host.Next();
    p.host.conn->CloseWithError(0, "bye");
  });
  // Has to come before Close, which waits for the callback; with the callback still spinning on
  // this flag the two would wait for each other.
  release.store(true);
  p.client->Close();
  // Checked before the join, which would make it true in any case; at this point only Close can
  // have waited for the callback.
  EXPECT_TRUE(finished.load());
  task.join();
  hostEnd.join();
}

// Hangup may run on one of the client's own tasks (where Close would stop the
// process): what was queued reaches the host first, then the end of the control
// stream, and the connection is closed.
TEST(Close, HangupFromTheClientsOwnTaskSendsWhatIsQueuedFirst) {
  ScriptedHost host;
  Pair p = Connect(host, Viewer(host.Fingerprint()));
  ASSERT_TRUE(p.client);
  std::thread task([&] {
    (void)p.client->Run(
        Context(),
        [&](const tile::Frame&, const std::vector<tile::Rect>&) {
          EXPECT_FALSE(p.client->SendInput(7, proto::KindKeyUp, 0, 0, 0xA0));
          p.client->Hangup();
        },
        nullptr);
  });
  ASSERT_FALSE(p.host.SendPicture(1, Solid(64, 64, 1)));
  // Reading the key before the end of the stream proves the order: Hangup let the writer send what
  // was queued and only then ended the stream.
  Result<proto::Msg> up = p.host.Next();
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->Type, proto::TypeInput);
  EXPECT_EQ(up->Input.OpID, 7u);
  EXPECT_EQ(up->Input.Arg, 0xA0);
  Result<proto::Msg> end = p.host.Next();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), ErrEOF)) << end.error().message();
  p.host.conn->CloseWithError(0, "session ended");
  EXPECT_TRUE(p.host.conn->WaitEnded(Context(), Clock::now() + 10s));
  // Hangup did not wait for the client's tasks, so Close still has to do that, from a thread that
  // is not one of them.
  p.client->Close();
  task.join();
}

// A callback that drops the last reference destroys the client on its own picture
// task, which cannot wait for itself; rather than let that task run on with a
// client that is gone, the process stops and says why.
TEST(CloseDeathTest, DroppingTheClientFromItsOwnCallbackStopsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child process. A plain fork copies
  // only the calling thread, which is risky in a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread runs the client through a raw pointer so that p.client holds the only reference and
  // its reset destroys the client inside the callback. A Running would hold a second reference and
  // keep it alive.
  EXPECT_DEATH(
      {
        ScriptedHost host;
        Pair p = Connect(host, Viewer(host.Fingerprint()));
        Client* raw = p.client.get();
        std::thread task([&] {
          (void)raw->Run(
              Context(), [&](const tile::Frame&, const std::vector<tile::Rect>&) { p.client.reset(); },
              nullptr);
        });
        (void)p.host.SendPicture(1, Solid(64, 64, 1));
        task.join();
      },
      "remote: a client was closed or destroyed on one of its own tasks");
}

}  // namespace
}  // namespace vl::remote
