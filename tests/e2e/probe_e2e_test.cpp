// vl-probe against the real vl-host: both programs started as child processes, every
// host in test mode on a port the system chooses, every test with a temporary
// directory of its own. Hosts that several cases can share are started once per suite.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>

#include "base/sys.h"
#include "child.h"
#include "testhost.h"
#include "udp_port.h"

namespace vl::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The probe's connection deadline, which its command line cannot change.
constexpr Duration dialTimeout = 15s;
constexpr const char* stillScreenSuffix = " (a host showing a still screen sends one picture and no more)";

// One finished run of vl-probe.
struct probeRun {
  int code = -1;
  std::string out, err;
  Duration took{};

  // The -json result (the only line on standard output).
  json result() const {
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    json r = json::parse(out, nullptr, false);
    EXPECT_FALSE(r.is_discarded()) << out;
    return r.is_discarded() ? json::object() : r;
  }
};

// Runs vl-probe with args to its end; tmp is its temporary directory, which a run
// must leave as it found it (empty), however the run ends.
probeRun runProbe(const std::vector<std::string>& args, const std::string& tmp) {
  probeRun r;
  const TimePoint start = Clock::now();
  auto c = Child::Start(VL_PROBE_BIN, args, {"TMPDIR=" + tmp});
  if (!c) {
    ADD_FAILURE() << c.error().message();
    return r;
  }
  auto out = (*c)->OutRest(patience);
  auto err = (*c)->ErrRest(patience);
  EXPECT_TRUE(out.ok() && err.ok()) << "the probe did not finish";
  r.code = (*c)->Wait(patience).value_or(-1);
  r.took = Clock::now() - start;
  if (out) r.out = *out;
  if (err) r.err = *err;
  EXPECT_TRUE(fs::is_empty(tmp)) << "the probe left its throwaway identity behind";
  return r;
}

// The host's log lines for the probe's inputs with op ids from first on, centred on
// a w by h picture, and for its default text (which has the op id after them).
std::vector<std::string> inputLines(uint64_t first, int w, int h) {
  const std::string centre = fmt::format("x={} y={}", w / 2, h / 2);
  std::vector<std::string> lines;
  const std::pair<std::string, int> table[] = {
      {centre, 0}, {centre, 0}, {centre, 0}, {centre, 120}, {"x=0 y=0", 65}, {"x=0 y=0", 65}, {centre, 120},
  };
  for (int i = 0; i < 7; i++) {
    lines.push_back(fmt::format("input op={} kind={} {} arg={}", first + i, i + 1, table[i].first, table[i].second));
  }
  lines.push_back("text \"vorla probe \xe4\xbd\xa0\xe5\xa5\xbd\"");
  return lines;
}

// The op id of a logged input line ("input op=N ...").
uint64_t opOf(const std::string& line) {
  const std::string prefix = "input op=";
  if (!line.starts_with(prefix)) return 0;
  return std::stoull(line.substr(prefix.size()));
}

// ---------------------------------------------------------------------------------
// One strict host with the blocks scene at 1920x1080, shared by the cases below; each
// case starts by forgetting the events of the ones before it.

class ProbeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hostTmp_ = new tempDir();
    host_ = host::start({"-scene", "blocks", "-size", "1920x1080"}, hostTmp_->path()).release();
  }
  static void TearDownTestSuite() {
    if (host_) {
      EXPECT_EQ(host_->stop(), 0);
      EXPECT_TRUE(fs::is_empty(hostTmp_->path())) << "the host left its throwaway state behind";
    }
    delete host_;
    delete hostTmp_;
    host_ = nullptr;
    hostTmp_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(host_) << "the shared host did not start";
    host_->eventsSoFar();  // what earlier cases caused
  }

  std::string tmp() const { return dir_.sub("tmp"); }
  // The probe's options for the shared host, then more.
  static std::vector<std::string> probeArgs(std::vector<std::string> more) {
    std::vector<std::string> args{"-addr", host_->addr(), "-fingerprint", host_->fingerprint()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  static inline tempDir* hostTmp_ = nullptr;
  static inline host* host_ = nullptr;
  tempDir dir_;
};

TEST_F(ProbeE2E, BlocksAtFullHDPassTheFirstUpdateCoveringEveryTile) {
  probeRun first = runProbe(probeArgs({"-code", host_->pairCode(), "-frames", "1", "-json"}), tmp());
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  json r = first.result();
  EXPECT_EQ(r["connected"], true);
  EXPECT_EQ(r["protocol"], 2);
  EXPECT_EQ(r["hostCaps"], json({"text", "wheelh"}));
  EXPECT_EQ(r["width"], 1920);
  EXPECT_EQ(r["height"], 1080);
  EXPECT_EQ(r["frames"], 1);
  EXPECT_EQ(r["tiles"], 30 * 17) << "the first update covers every 64x64 tile";
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(host_->admission().value("event", ""), "connected");

  probeRun three = runProbe(probeArgs({"-code", host_->pairCode()}), tmp());
  EXPECT_EQ(three.code, 0) << three.err;
  EXPECT_EQ(three.err, "");
  EXPECT_THAT(three.out, HasSubstr("\nscreen: 1920x1080\nfirst picture: "));
  EXPECT_THAT(three.out, MatchesRegex("(.|\n)*\nframes: 3 \\([0-9]+ tile updates\\)\n(.|\n)*"));
  EXPECT_THAT(three.out, ::testing::EndsWith(" ms\nOK: the probe passed\n"));
  EXPECT_EQ(host_->admission().value("event", ""), "connected");
}

// The inputs of one probe as the host's log shows them, in every protocol version.
TEST_F(ProbeE2E, InputGivesEightReceiptsAndTheHostLogsTheInputs) {
  for (int version : {2, 1, 0}) {
    SCOPED_TRACE(version);
    const bool v0 = version == 0;
    std::vector<std::string> more{"-code", host_->pairCode(), "-input", "-json"};
    if (version < 2) more.push_back(v0 ? "-v0" : "-v1");
    probeRun run = runProbe(probeArgs(more), tmp());
    EXPECT_EQ(run.code, 0) << run.err;
    json r = run.result();
    EXPECT_EQ(r["protocol"], version);
    EXPECT_EQ(r.contains("hostName"), !v0);
    EXPECT_EQ(r.contains("hostCaps"), !v0);
    EXPECT_EQ(r["frames"], 3);
    EXPECT_NE(r["digestFirst"], r["digestLast"]);
    EXPECT_EQ(r["inputsSent"], 8);
    EXPECT_EQ(r["receipts"], 8);
    EXPECT_EQ(r["receiptFailures"], 0);
    EXPECT_FALSE(r.contains("error")) << r;

    json connected = host_->admission();
    ASSERT_EQ(connected.value("event", ""), "connected") << connected;
    EXPECT_EQ(connected["protocol"], version);
    EXPECT_THAT(host_->loggedInputs(connected["addr"]), ElementsAreArray(inputLines(1, 1920, 1080)));
  }
}

TEST_F(ProbeE2E, UnpairedProbeIsRefusedAndTheHostReportsDenied) {
  probeRun run = runProbe(probeArgs({}), tmp());
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.out, StartsWith("connected: true\n"));
  EXPECT_THAT(run.err, StartsWith("FAIL: probe: the session ended after 0 of 3 pictures and 0 of 0 receipts: "));
  EXPECT_THAT(run.err, HasSubstr("code 1 \"refused\""));
  json denied = host_->admission();
  EXPECT_EQ(denied.value("event", ""), "denied");
  EXPECT_EQ(denied.value("reason", ""), "untrusted");
  EXPECT_THAT(denied.value("identity", ""), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(denied.value("addr", ""), MatchesRegex("127\\.0\\.0\\.1:[1-9][0-9]*"));
}

TEST_F(ProbeE2E, WrongCodeIsRefusedThenTheRightOnePairs) {
  const std::string code = host_->pairCode();
  std::string wrong = code;
  wrong[0] = static_cast<char>('0' + (code[0] - '0' + 1) % 10);
  const std::string state = dir_.sub("probe");  // the same device both times

  probeRun bad = runProbe(probeArgs({"-code", wrong, "-state-dir", state}), tmp());
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, StartsWith("FAIL: probe: the session ended after 0 of 3 pictures"));
  EXPECT_THAT(bad.err, HasSubstr("code 2 \"refused\""));
  json denied = host_->admission();
  EXPECT_EQ(denied.value("event", ""), "denied");
  EXPECT_EQ(denied.value("reason", ""), "bad-code");

  probeRun good = runProbe(probeArgs({"-code", code, "-state-dir", state}), tmp());
  EXPECT_EQ(good.code, 0) << good.err;
  json connected = host_->admission();
  EXPECT_EQ(connected.value("event", ""), "connected");
  EXPECT_EQ(connected.value("identity", ""), denied.value("identity", "-"));
}

TEST_F(ProbeE2E, WrongFingerprintFailsBeforeTheHostSeesAViewer) {
  std::string fp = host_->fingerprint();
  fp.back() = fp.back() == '0' ? '1' : '0';
  probeRun run = runProbe({"-addr", host_->addr(), "-fingerprint", fp, "-code", host_->pairCode()}, tmp());
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "connected: false\n");
  EXPECT_THAT(run.err, StartsWith("FAIL: probe: connect to " + host_->addr() + ": "));
  EXPECT_THAT(run.err, HasSubstr("host identity changed"));

  // Neither admitted nor refused: the controller heard of no new viewer. (The
  // previous case's viewer may still be reported as gone.)
  EXPECT_THAT(host_->eventsSoFar(), ::testing::Each(::testing::Eq("disconnected")));
  host_->command({{"cmd", "pair-cancel"}});
}

// Refusals say why, and after five wrong codes version 2 says how long this address
// stays locked out (a host of its own: the lockout holds every probe from here).
TEST(LockoutE2E, RefusalsSayWhyAndVersionTwoHowLong) {
  tempDir dir;
  const std::string probeTmp = dir.sub("probe-tmp");
  auto h = host::start({"-size", "320x240"}, dir.sub("host-tmp"));
  ASSERT_TRUE(h);
  const std::string code = h->pairCode();
  std::string wrong = code;
  wrong[0] = static_cast<char>('0' + (code[0] - '0' + 1) % 10);
  auto probe = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"-addr", h->addr(), "-fingerprint", h->fingerprint(), "-json"};
    args.insert(args.end(), more.begin(), more.end());
    return runProbe(args, probeTmp);
  };
  const std::string ended = "FAIL: probe: the session ended after 0 of 3 pictures and 0 of 0 receipts: ";

  probeRun unpaired = probe({});
  EXPECT_EQ(unpaired.err, ended +
                              "this viewer is not paired with the host: start pairing there and give its code "
                              "(quic: closed by peer: code 1 \"refused\")\n");
  for (int i = 1; i <= 4; i++) {
    probeRun bad = probe({"-code", wrong});
    EXPECT_EQ(bad.err, ended + "wrong pairing code (quic: closed by peer: code 2 \"refused\")\n") << i;
    EXPECT_FALSE(bad.result().contains("lockedForS"));
  }
  probeRun fifth = probe({"-code", wrong});
  EXPECT_EQ(fifth.err, ended +
                           "wrong pairing code; too many wrong codes from this address: locked out for 1 min "
                           "(quic: closed by peer: code 2 \"refused; retry-after=60\")\n");
  EXPECT_EQ(fifth.result()["lockedForS"], 60);

  // Even the right code is refused now, with the time left.
  probeRun right = probe({"-code", code});
  EXPECT_THAT(right.err, MatchesRegex(ended +
                                      "too many wrong codes from this address: locked out, try again in (1 min|[1-5]?[0-9] s) "
                                      "\\(quic: closed by peer: code 4 \"refused; retry-after=[0-9]+\"\\)\n"));
  const int left = right.result().value("lockedForS", 0);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 60);
  // Version 1 says only that it is locked out.
  probeRun v1 = probe({"-code", code, "-v1"});
  EXPECT_EQ(v1.err, ended +
                        "too many wrong codes from this address: locked out "
                        "(quic: closed by peer: code 4 \"refused\")\n");
  EXPECT_FALSE(v1.result().contains("lockedForS"));
  for (int i = 0; i < 8; i++) EXPECT_EQ(h->admission().value("event", ""), "denied");
  EXPECT_EQ(h->stop(), 0);
}

// The fingerprint in the forms people copy it in: upper case, with colons.
TEST_F(ProbeE2E, FingerprintInAnotherFormIsTheSameHost) {
  std::string fp;
  for (size_t i = 0; i < host_->fingerprint().size(); i += 2) {
    if (!fp.empty()) fp += ":";
    fp += host_->fingerprint().substr(i, 2);
  }
  std::transform(fp.begin(), fp.end(), fp.begin(), ::toupper);
  probeRun run = runProbe({"-addr", host_->addr(), "-fingerprint", fp, "-code", host_->pairCode(), "-frames", "1"},
                          tmp());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(host_->admission().value("event", ""), "connected");
}

// ---------------------------------------------------------------------------------
// A device that paired once comes back without a code, to the same host and to the
// host started again on the same state directory; its inputs reach the host every
// time, though each run of a lasting identity picks new op ids.

TEST(PairedDeviceE2E, ComesBackWithoutACodeAlsoAfterTheHostRestarts) {
  tempDir dir;
  const std::string hostTmp = dir.sub("host-tmp"), probeTmp = dir.sub("probe-tmp");
  const std::string hostState = dir.path() + "/host-state", device = dir.sub("device");
  const std::vector<std::string> hostArgs{"-state-dir", hostState, "-size", "320x240"};

  auto h = host::start(hostArgs, hostTmp);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ready()["paired"], 0);
  auto probe = [&](host& to, std::vector<std::string> more) {
    std::vector<std::string> args{"-addr", to.addr(), "-fingerprint", to.fingerprint(), "-state-dir", device, "-json"};
    args.insert(args.end(), more.begin(), more.end());
    return runProbe(args, probeTmp);
  };

  std::vector<uint64_t> bases;
  std::string identity;
  for (bool withCode : {true, false}) {
    SCOPED_TRACE(withCode ? "pairing" : "paired");
    probeRun run = withCode ? probe(*h, {"-input", "-code", h->pairCode()}) : probe(*h, {"-input"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.result()["receipts"], 8);
    json connected = h->admission();
    ASSERT_EQ(connected.value("event", ""), "connected") << connected;
    if (identity.empty()) identity = connected["identity"];
    EXPECT_EQ(connected["identity"], identity);
    std::vector<std::string> logged = h->loggedInputs(connected["addr"]);
    ASSERT_EQ(logged.size(), 8u);
    const uint64_t base = opOf(logged[0]);
    EXPECT_NE(base, 0u);
    EXPECT_THAT(logged, ElementsAreArray(inputLines(base, 320, 240)));
    bases.push_back(base);
  }
  EXPECT_NE(bases[0], bases[1]) << "a second run of one device must not repeat its op ids";
  EXPECT_NE(bases[0], 1u) << "a lasting identity starts from a random op id";
  EXPECT_EQ(h->command({{"cmd", "status"}})["trusted"], json({identity}));
  EXPECT_EQ(h->stop(), 0);

  auto again = host::start(hostArgs, hostTmp);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint(), h->fingerprint());
  EXPECT_EQ(again->ready()["paired"], 1);
  probeRun back = probe(*again, {});
  EXPECT_EQ(back.code, 0) << back.err;
  json connected = again->admission();
  EXPECT_EQ(connected.value("event", ""), "connected");
  EXPECT_EQ(connected.value("identity", ""), identity);
  EXPECT_EQ(again->stop(), 0);
}

// ---------------------------------------------------------------------------------
// One open-mode host per scene at 640x480, started together and shared by the cases.

const char* const scenes[] = {"blocks", "static", "docscroll", "terminal", "video"};

class SceneE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hostTmp_ = new tempDir();
    for (const char* s : scenes) {
      hosts_[s] = host::launch({"-no-auth", "-scene", s, "-size", "640x480"}, hostTmp_->path()).release();
    }
    for (auto& [_, h] : hosts_) {
      if (h && !h->awaitReady()) {
        delete h;
        h = nullptr;
      }
    }
  }
  static void TearDownTestSuite() {
    for (auto& [_, h] : hosts_) {
      if (h) {
        EXPECT_EQ(h->stop(), 0);
      }
      delete h;
    }
    hosts_.clear();
    EXPECT_TRUE(fs::is_empty(hostTmp_->path())) << "a host left its throwaway state behind";
    delete hostTmp_;
    hostTmp_ = nullptr;
  }

  void SetUp() override {
    for (const char* s : scenes) ASSERT_TRUE(hosts_[s]) << "the host of scene " << s << " did not start";
  }
  static host& scene(const std::string& name) { return *hosts_[name]; }
  std::vector<std::string> probeArgs(const std::string& s, std::vector<std::string> more) {
    std::vector<std::string> args{"-addr", scene(s).addr(), "-fingerprint", scene(s).fingerprint()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string tmp() const { return dir_.sub("tmp"); }

  static inline tempDir* hostTmp_ = nullptr;
  static inline std::map<std::string, host*> hosts_;
  tempDir dir_;
};

// Version 2 sends scenes in motion partly lossy; the markers still hold.
TEST_F(SceneE2E, EverySceneAt640x480PassesWithMarkers) {
  for (const char* s : scenes) {
    for (const char* version : {"-v1", ""}) {
      SCOPED_TRACE(std::string(s) + " " + version);
      // A still screen sends its one picture and no more.
      const std::string frames = std::string(s) == "static" ? "1" : "6";
      std::vector<std::string> more{"-markers", "-frames", frames, "-json"};
      if (*version) more.push_back(version);
      probeRun run = runProbe(probeArgs(s, more), tmp());
      EXPECT_EQ(run.code, 0) << run.err;
      json r = run.result();
      EXPECT_EQ(r["protocol"], *version ? 1 : 2);
      EXPECT_EQ(r["markersOk"], true);
      EXPECT_EQ(r["width"], 640);
      EXPECT_EQ(r["height"], 480);
      EXPECT_EQ(r["frames"], std::stoi(frames));
      EXPECT_FALSE(r.contains("error")) << r;
    }
  }
}

TEST_F(SceneE2E, StillScreenTimesOutWithTheStillScreenSuffix) {
  probeRun run = runProbe(probeArgs("static", {"-frames", "3", "-timeout", "3s"}), tmp());
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.out, HasSubstr("\nframes: 1 (80 tile updates)\n"));
  EXPECT_EQ(run.err, std::string("FAIL: probe: timeout after 3s: 1 of 3 pictures, 0 of 0 receipts, 0 failed") +
                         stillScreenSuffix + "\n");
  EXPECT_GE(run.took, 3s);
}

// ---------------------------------------------------------------------------------
// Runs that never reach a host.

TEST(ProbeAloneE2E, NothingListeningFailsWithinTheDialTimeout) {
  // A port that was free a moment ago and has nobody behind it.
  HeldUDPPort freed;
  ASSERT_FALSE(freed.Addr().empty());
  freed.Release();
  const std::string addr = freed.Addr();
  const std::string fp(64, 'a');

  tempDir dir;
  for (bool asJSON : {false, true}) {
    SCOPED_TRACE(asJSON ? "-json" : "text");
    std::vector<std::string> args{"-addr", addr, "-fingerprint", fp};
    if (asJSON) args.push_back("-json");
    probeRun run = runProbe(args, dir.path());
    EXPECT_EQ(run.code, 1);
    EXPECT_LT(run.took, dialTimeout);
    EXPECT_THAT(run.err, StartsWith("FAIL: probe: connect to " + addr + ": "));
    if (!asJSON) {
      EXPECT_EQ(run.out, "connected: false\n");
      continue;
    }
    json r = run.result();
    EXPECT_EQ(r["connected"], false);
    EXPECT_EQ(r["protocol"], 0);
    EXPECT_EQ("FAIL: " + r.value("error", "") + "\n", run.err);
  }
}

TEST(ProbeAloneE2E, BadCommandLinesExitWithTwoAndNeverRun) {
  const std::string fp(64, 'a');
  const struct {
    std::vector<std::string> args;
    std::string errStart;
  } cases[] = {
      {{}, "vl-probe: -addr and -fingerprint are required\n"},
      {{"-addr", "127.0.0.1:1"}, "vl-probe: -addr and -fingerprint are required\n"},
      {{"-addr", "127.0.0.1:1", "-fingerprint", fp, "-frames", "many"},
       "invalid value \"many\" for flag -frames: "},
      {{"-addr", "127.0.0.1:1", "-fingerprint", fp, "-timeout", "3"}, "invalid value \"3\" for flag -timeout: "},
      {{"-addr", "127.0.0.1:1", "-fingerprint", fp, "-nosuch"}, "flag provided but not defined: -nosuch\n"},
      {{"-help"}, "Usage of vl-probe:\n"},
  };
  tempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    probeRun run = runProbe(c.args, dir.path());
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(c.errStart));
    if (c.errStart.find("flag") != std::string::npos) {
      EXPECT_THAT(run.err, HasSubstr("\nUsage of vl-probe:\n"));
    }
  }
}

}  // namespace
}  // namespace vl::e2e
