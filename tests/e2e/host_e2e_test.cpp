// vl-host as a controller and a console user see it: the real program, started as a
// child process in test mode, each test with its own directories and a port the
// system chooses.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/sys.h"
#include "child.h"
#include "udp_port.h"

namespace vl::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Generous: sanitizer builds start slowly; only a real fault makes a wait run out.
constexpr Duration patience = 30s;

class HostE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = sys::MakeTempDir("vl-host-e2e-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    tmp_ = dir_ + "/tmp";
    state_ = dir_ + "/state";
    fs::create_directory(tmp_);
  }
  void TearDown() override { (void)sys::RemoveAll(dir_); }

  // A test-mode host on a system-chosen port whose temporary directory is the
  // test's own, so a throwaway state directory can be looked for afterwards.
  std::unique_ptr<Child> start(std::vector<std::string> args) {
    std::vector<std::string> all{"-test-mode", "-listen", "127.0.0.1:0", "-size", "320x240"};
    all.insert(all.end(), args.begin(), args.end());
    return startRaw(all);
  }
  std::unique_ptr<Child> startRaw(const std::vector<std::string>& args) {
    // Without a display, so that a host that is not in test mode has no desktop to share.
    auto c = Child::Start(VL_HOST_BIN, args, {"TMPDIR=" + tmp_, "DISPLAY="});
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  static json event(Child& c) {
    auto l = c.OutLine(patience);
    if (!l) {
      ADD_FAILURE() << "no event: " << l.error().message();
      return json::object();
    }
    return json::parse(*l);
  }
  // Console lines on standard error, log lines ("vl-host: ...") skipped.
  static std::string consoleLine(Child& c) {
    for (;;) {
      auto l = c.ErrLine(patience);
      if (!l) {
        ADD_FAILURE() << "no console line: " << l.error().message();
        return "";
      }
      if (!l->starts_with("vl-host: ")) return *l;
    }
  }
  static std::string errUntil(Child& c, std::string_view needle) {
    std::string all;
    for (;;) {
      auto l = c.ErrLine(patience);
      if (!l) return all;
      all += *l + "\n";
      if (l->find(needle) != std::string::npos) return all;
    }
  }
  bool tmpEmpty() const { return fs::is_empty(tmp_); }

  std::string dir_, tmp_, state_;
};

TEST_F(HostE2E, ReadyThenACommandSession) {
  auto h = start({"-state-dir", state_});
  ASSERT_TRUE(h);
  auto line = h->OutLine(patience);
  ASSERT_TRUE(line.ok());
  EXPECT_THAT(*line, StartsWith("{\"schema\":1,\"event\":\"ready\","));
  json ready = json::parse(*line);
  EXPECT_EQ(ready["event"], "ready");
  EXPECT_EQ(ready["version"], "0.2.1");
  EXPECT_EQ(ready["pid"], h->pid());
  EXPECT_THAT(ready["listen"].get<std::string>(), MatchesRegex("127\\.0\\.0\\.1:[1-9][0-9]*"));
  EXPECT_EQ(ready["width"], 320);
  EXPECT_EQ(ready["testMode"], true);
  EXPECT_EQ(ready["paired"], 0);
  EXPECT_EQ(ready["requireAuth"], true);
  EXPECT_THAT(ready["identity"].get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
  json warn = event(*h);
  EXPECT_EQ(warn["event"], "warning");
  EXPECT_EQ(warn["message"], "TEST MODE: synthetic screen and logged input; no screen capture or OS input");
  EXPECT_TRUE(fs::exists(state_ + "/identity.pem"));

  ASSERT_FALSE(h->Write("{\"cmd\":\"status\",\"id\":7}\n"
                        "\n"
                        "{\"cmd\":\"pair\",\"id\":\"p\"}\r\n"
                        "{\"cmd\":\"fps\",\"value\":61,\"id\":1.50}\n"
                        "not json\n"
                        "{\"cmd\":\"stop\",\"id\":\"s1\"}\n"));
  json status = event(*h);
  EXPECT_EQ(status["event"], "status");
  EXPECT_EQ(status["id"], "7");
  EXPECT_EQ(status["listen"], ready["listen"]);
  EXPECT_EQ(status["frames"], 0);
  EXPECT_EQ(status["clipboard"], "both");
  json pairing = event(*h);
  EXPECT_EQ(pairing["id"], "p");
  EXPECT_THAT(pairing["code"].get<std::string>(), MatchesRegex("[0-9]{6}"));
  EXPECT_EQ(pairing["expiresIn"], 300);
  json bad = event(*h);
  EXPECT_EQ(bad["id"], "1.50");
  EXPECT_EQ(bad["errorCode"], "bad-argument");
  json notJSON = event(*h);
  EXPECT_EQ(notJSON["errorCode"], "bad-json");
  EXPECT_FALSE(notJSON.contains("id"));
  json ack = event(*h);
  EXPECT_EQ(ack["event"], "ack");
  EXPECT_EQ(ack["id"], "s1");
  json stopped = event(*h);
  EXPECT_EQ(stopped["event"], "stopped");
  EXPECT_EQ(stopped["reason"], "stop");
  EXPECT_EQ(h->Wait(patience), 0);
  EXPECT_TRUE(fs::exists(state_ + "/identity.pem"));  // a given state directory stays
}

TEST_F(HostE2E, ConsoleHostPrintsLinesAndIgnoresStandardInput) {
  auto h = start({"-control", "none", "-pair"});
  ASSERT_TRUE(h);
  h->CloseStdin();  // never read: does not stop the host
  EXPECT_THAT(consoleLine(*h),
              MatchesRegex("listening on 127\\.0\\.0\\.1:[1-9][0-9]*, sharing pattern 320x240, identity [0-9a-f]{64}"));
  EXPECT_EQ(consoleLine(*h), "warning: TEST MODE: synthetic screen and logged input; no screen capture or OS input");
  EXPECT_THAT(consoleLine(*h), MatchesRegex("pairing code [0-9]{6} \\(valid 300s\\)"));
  ASSERT_FALSE(h->Signal(SIGINT));
  EXPECT_EQ(consoleLine(*h), "stopped (interrupted)");
  EXPECT_EQ(h->Wait(patience), 0);
  auto out = h->OutRest(patience);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "");
  EXPECT_TRUE(tmpEmpty());  // the throwaway state directory is gone
}

// Ctrl+C at a console and the SIGTERM a service manager sends both end the host
// cleanly: "stopped", exit code 0, no state directory left behind.
TEST_F(HostE2E, InterruptOrTerminationStopsTheHost) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    auto h = start({});
    ASSERT_TRUE(h);
    EXPECT_EQ(event(*h)["event"], "ready");
    EXPECT_EQ(event(*h)["event"], "warning");
    ASSERT_FALSE(h->Signal(sig));
    json stopped = event(*h);
    EXPECT_EQ(stopped["event"], "stopped");
    EXPECT_EQ(stopped["reason"], "interrupted");
    EXPECT_EQ(h->Wait(patience), 0);
    EXPECT_TRUE(tmpEmpty());
  }
}

// A second interrupt does not wait for the stop: the process ends at once with the
// code of an interrupt, still without leaving its state directory behind; whether
// "stopped" made it out first is a race, but nothing else follows.
TEST_F(HostE2E, ASecondInterruptEndsTheHostAtOnce) {
  auto h = start({});
  ASSERT_TRUE(h);
  EXPECT_EQ(event(*h)["event"], "ready");
  EXPECT_EQ(event(*h)["event"], "warning");
  ASSERT_FALSE(h->Signal(SIGINT));
  ASSERT_FALSE(h->Signal(SIGINT));
  EXPECT_EQ(h->Wait(patience), 0);
  auto rest = h->OutRest(patience);
  ASSERT_TRUE(rest.ok());
  std::istringstream lines(*rest);
  for (std::string l; std::getline(lines, l);) {
    json e = json::parse(l);
    EXPECT_EQ(e["event"], "stopped");
    EXPECT_EQ(e["reason"], "interrupted");
  }
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(HostE2E, EndOfInputStopsTheHost) {
  auto h = start({});
  ASSERT_TRUE(h);
  EXPECT_EQ(event(*h)["event"], "ready");
  h->CloseStdin();
  json last;
  for (json e = event(*h); !e.empty(); e = event(*h)) {
    last = e;
    if (e["event"] == "stopped") break;
  }
  EXPECT_EQ(last["reason"], "controller-closed");
  EXPECT_EQ(h->Wait(patience), 0);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(HostE2E, ControllerThatStopsReadingEndsTheHostWithExit3) {
  auto h = start({"-write-timeout", "300ms"});
  ASSERT_TRUE(h);
  // Far more answers than the pipe holds; none of them is read.
  std::string cmds;
  for (int i = 0; i < 600; ++i) cmds += "{\"cmd\":\"status\"}\n";
  ASSERT_FALSE(h->Write(cmds));
  EXPECT_THAT(errUntil(*h, "stopping"),
              HasSubstr("vl-host: the controller stopped reading its events (write-timeout); stopping\n"));
  EXPECT_EQ(h->Wait(patience), 3);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(HostE2E, ClosedStandardOutputEndsTheHostWithExit3) {
  auto h = start({});
  ASSERT_TRUE(h);
  h->CloseStdout();
  // Whether or not "ready" went into the pipe before it was closed, this answer
  // cannot be written.
  ASSERT_FALSE(h->Write("{\"cmd\":\"status\"}\n"));
  EXPECT_THAT(errUntil(*h, "stopping"),
              HasSubstr("vl-host: the controller stopped reading its events (write-failed); stopping\n"));
  EXPECT_EQ(h->Wait(patience), 3);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(HostE2E, StartupErrorIsOneJSONLineAndExit2) {
  // A UDP port that is taken.
  HeldUDPPort held;
  ASSERT_FALSE(held.Addr().empty());
  const std::string taken = held.Addr();

  const struct {
    std::vector<std::string> args;
    std::string messageStart, messageEnd;
  } cases[] = {
      {{"-test-mode", "-listen", taken}, "hostd: listen on " + taken + ": ", "(is another process using it?)"},
      {{"-test-mode", "-size", "800"}, "-size \"800\" is not WIDTHxHEIGHT", ""},
      {{"-test-mode", "-size", "100x100"}, "synth: a 100x100 frame is too small", ""},
      {{"-test-mode", "-control", "foo"}, "unknown -control \"foo\" (want \"stdio\" or \"none\")", ""},
      {{"-test-mode", "-source", "gdi"}, "-test-mode means exactly -source pattern -inject log", ""},
      {{"-listen", "127.0.0.1:0"}, "", "-test-mode for a synthetic screen and logged input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto h = startRaw(c.args);
    ASSERT_TRUE(h);
    auto out = h->OutRest(patience);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(std::count(out->begin(), out->end(), '\n'), 1) << *out;
    json e = json::parse(*out);
    EXPECT_EQ(e["event"], "error");
    EXPECT_EQ(e["errorCode"], "startup");
    EXPECT_FALSE(e.contains("id"));
    EXPECT_THAT(e["message"].get<std::string>(), StartsWith(c.messageStart));
    EXPECT_THAT(e["message"].get<std::string>(), ::testing::EndsWith(c.messageEnd));
    EXPECT_EQ(h->Wait(patience), 2);
    EXPECT_TRUE(tmpEmpty());
  }
}

TEST_F(HostE2E, DamagedPairedDevicesFileIsSetAside) {
  fs::create_directory(state_);
  {
    std::ofstream f(state_ + "/trusted.json");
    f << "{\"half\":";
  }
  auto h = start({"-state-dir", state_});
  ASSERT_TRUE(h);
  json warn = event(*h);
  EXPECT_EQ(warn["event"], "warning");
  const std::string prefix = "the paired-devices file was damaged and was set aside as ";
  std::string msg = warn["message"];
  ASSERT_THAT(msg, StartsWith(prefix + state_ + "/trusted.json.corrupt-"));
  std::string aside = msg.substr(prefix.size());
  std::ifstream f(aside);
  std::string kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "{\"half\":");
  json ready = event(*h);
  EXPECT_EQ(ready["event"], "ready");
  EXPECT_EQ(ready["paired"], 0);
  h->CloseStdin();
  EXPECT_EQ(h->Wait(patience), 0);
}

}  // namespace
}  // namespace vl::e2e
