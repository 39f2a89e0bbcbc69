/*
 * Runs the whole command line in-process: Main hands realMain a fake run and two string streams,
 * then returns the exit code, both outputs and the Config the run received. The report tests skip
 * the command line and compare textReport and jsonReport with literal text, mostly starting from
 * Passed() and changing single fields. The verdict tests join the two halves by using those same
 * functions for the expected output. No test here dials a host, so an absent Config is the proof
 * that realMain stopped before running.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/sys.h"
#include "base/version.h"

#include "realmain.h"
#include "report.h"
#include "testresult_test.h"

namespace vl::probecli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One finished call of realMain, copied out of its streams so a test can check every channel
// separately.
struct Outcome {
  int code;
  std::string out, err;
  std::optional<probe::Config> cfg;  // what the run was given; none when it never ran
};

// The fake run returns res and runErr just as given, so a test may pair any result with any error.
// It fills o.cfg through a reference capture, which works because realMain calls it before
// returning.
Outcome Main(std::vector<std::string> args, probe::Result res = {}, Error runErr = Error()) {
  std::ostringstream out, err;
  Outcome o;
  o.code = realMain(Context(), args, out, err, [&](const Context&, const probe::Config& c) {
    o.cfg = c;
    return std::pair<probe::Result, Error>{res, runErr};
  });
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Compared byte for byte, so a flag added or reworded in newFlagSet needs the same change here.
// Flags are listed by name, not in the order they are registered. Only the defaults 3 and 30s are
// appended; empty strings and false switches show none.
const std::string kUsage =
    "Usage of vl-probe:\n"
    "  -addr string\n"
    "    \thost address, e.g. 192.0.2.10:7000 (port 7000 when none is given)\n"
    "  -code string\n"
    "    \tthe pairing code the host shows\n"
    "  -cursor\n"
    "    \task the host to draw the pointer into the picture\n"
    "  -exact\n"
    "    \tafter the pictures, wait until lossy tiles are refined to exact pixels and say how long it took\n"
    "  -fingerprint string\n"
    "    \tthe host's certificate SHA-256 fingerprint (the identity vl-host prints when it starts)\n"
    "  -frames int\n"
    "    \tnumber of pictures to receive (default 3)\n"
    "  -input\n"
    "    \tsend one of each kind of input and a text, and wait for the receipts\n"
    "  -json\n"
    "    \tprint the result as one line of JSON\n"
    "  -markers\n"
    "    \tcheck the orientation markers of a synthetic host (fails against a real desktop)\n"
    "  -save string\n"
    "    \twrite the last picture received to this PNG file (also when the run fails)\n"
    "  -state-dir string\n"
    "    \tdirectory for this probe's identity (default: a temporary one)\n"
    "  -text string\n"
    "    \ttext to send with -input (default: a short test phrase)\n"
    "  -timeout duration\n"
    "    \toverall deadline (default 30s)\n"
    "  -v0\n"
    "    \tspeak the original protocol instead of version 2\n"
    "  -v1\n"
    "    \tspeak protocol version 1 instead of version 2\n"
    "  -version\n"
    "    \tprint the version and exit\n";

// The first three cases get past parsing and fail the required-flag check, which prints one line
// without the usage. The others stop in the parser, where asking for help also counts as exit 2
// and goes to the error stream.
TEST(CommandLine, UsageErrorsExitWithTwoAndNeverRun) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "vl-probe: -addr and -fingerprint are required\n"},
      {{"-addr", "h:1"}, "vl-probe: -addr and -fingerprint are required\n"},
      {{"-fingerprint", "ab"}, "vl-probe: -addr and -fingerprint are required\n"},
      {{"-addr", "h:1", "-fingerprint", "ab", "-frames", "many"},
       "invalid value \"many\" for flag -frames: parse error\n" + kUsage},
      {{"-help"}, kUsage},
      {{"-h"}, kUsage},
      {{"-nosuch"}, "flag provided but not defined: -nosuch\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Main(c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(o.cfg);
  }
}

// -version answers like the other two programs: the name and the version on
// standard output, exit 0, whatever else is on the line, and nothing dialled.
TEST(CommandLine, VersionIsPrintedAndNothingRuns) {
  // The third case has no -fingerprint, which by itself would exit with 2, so it pins the order in
  // realMain: the version is answered before the required flags are checked.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version"}, {"-addr", "h", "-version"}, {"-version=true", "-frames", "2"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = Main(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "vl-probe " + std::string(Version) + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(o.cfg);
  }
}

// A bare IPv6 address is the delicate case: it already has colons, so it must gain brackets before
// the port, or its last group would read as one. An address with its own port, such as 7001, stays
// as it is.
TEST(CommandLine, AnAddressWithoutAPortMeansPort7000) {
  const struct {
    std::string addr, want;
  } cases[] = {
      {"192.0.2.10", "192.0.2.10:7000"},
      {"host.example", "host.example:7000"},
      {"2001:db8::1", "[2001:db8::1]:7000"},
      {"192.0.2.10:7001", "192.0.2.10:7001"},
  };
  for (const auto& c : cases) {
    Outcome o = Main({"-addr", c.addr, "-fingerprint", "ab"});
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(o.cfg) << c.addr;
    EXPECT_EQ(o.cfg->Addr, c.want);
  }
}

TEST(CommandLine, OptionsBecomeTheConfig) {
  // Mixes both spellings, -name value and -name=value. The word "extra" is no flag and ends the
  // parsing, so the -json behind it has no effect and the output checked below is the text report.
  Outcome o = Main({"-addr", "10.0.0.1:7000", "-fingerprint=AB:CD", "-code", "123456",
                    "-state-dir", "/s", "-frames", "5", "-timeout", "1m30s", "-input", "-text",
                    "hi", "-v0", "-cursor", "-markers", "extra", "-json"});
  ASSERT_TRUE(o.cfg);
  const probe::Config& c = *o.cfg;
  EXPECT_EQ(c.Addr, "10.0.0.1:7000");
  EXPECT_EQ(c.Fingerprint, "AB:CD");
  EXPECT_EQ(c.Code, "123456");
  EXPECT_EQ(c.StateDir, "/s");
  EXPECT_EQ(c.Frames, 5);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(c.Timeout, 90s);
  EXPECT_EQ(c.DialTimeout, Duration::zero()) << "always the run's default";
  EXPECT_TRUE(c.SendInput);
  EXPECT_EQ(c.Text, "hi");
  EXPECT_TRUE(c.ForceV0);
  EXPECT_TRUE(c.WantCursor);
  EXPECT_TRUE(c.CheckMarkers);
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.out, HasSubstr("connected: false")) << "arguments after the options are ignored";

  // A second run with only the required flags shows the defaults, which reach the Config through
  // the same path.
  Outcome d = Main({"-addr", "h:1", "-fingerprint", "ab"});
  ASSERT_TRUE(d.cfg);
  EXPECT_EQ(d.cfg->Frames, 3);
  EXPECT_EQ(d.cfg->Timeout, 30s);
  EXPECT_FALSE(d.cfg->SendInput || d.cfg->ForceV0 || d.cfg->WantCursor || d.cfg->CheckMarkers);
  EXPECT_EQ(d.cfg->Text, "");
}

// Passed() holds 64-character digests, and the text shows the first 16 of each: the first digest
// is 32 a's and 32 b's, so no b appears.
TEST(Report, TextLines) {
  EXPECT_EQ(textReport(Passed()),
            "connected: true\n"
            "protocol: 1\n"
            "host: desk [text wheelh]\n"
            "screen: 1920x1080\n"
            "first picture: 42 ms\n"
            "frames: 3 (520 tile updates)\n"
            "digest first/last: aaaaaaaaaaaaaaaa / cccccccccccccccc\n"
            "inputs: 8 sent, 8 receipts, 0 failed\n"
            "markers: true\n"
            "duration: 1234 ms\n");

  // Each cleared field removes its own line and leaves the rest in order. The digest line always
  // stays: "abc" is shorter than 16 characters and printed whole, and the empty last digest leaves
  // a space at the end of the line.
  probe::Result v0 = Passed();  // a version-0 host: no name, no caps; no inputs, no markers
  v0.Protocol = 0;
  v0.HostName.clear();
  v0.HostCaps.clear();
  v0.InputsSent = 0;
  v0.MarkersOK.reset();
  v0.DigestFirst = "abc";
  v0.DigestLast.clear();
  EXPECT_EQ(textReport(v0),
            "connected: true\n"
            "protocol: 0\n"
            "screen: 1920x1080\n"
            "first picture: 42 ms\n"
            "frames: 3 (520 tile updates)\n"
            "digest first/last: abc / \n"
            "duration: 1234 ms\n");

  // The duration is set to 7 to show that an unconnected result prints nothing after its first
  // line.
  probe::Result down;
  down.Addr = "h:1";
  down.DurationMS = 7;
  EXPECT_EQ(textReport(down), "connected: false\n");

  // With a name but no capabilities the host line keeps its empty brackets. A false marker check
  // is still a result and prints, unlike the reset one above, which drops the line.
  probe::Result noCaps = Passed();
  noCaps.HostCaps.clear();
  noCaps.MarkersOK = false;
  EXPECT_THAT(textReport(noCaps), HasSubstr("\nhost: desk []\n"));
  EXPECT_THAT(textReport(noCaps), HasSubstr("\nmarkers: false\n"));
}

// A host's name is the host's to choose: it must not add lines to the report or
// reach the terminal as escape sequences.
TEST(Report, HostNameCannotForgeLines) {
  // Mixes a line feed, a carriage return, an escape sequence, a backslash, a right-to-left
  // override, an accented letter and a byte that is not UTF-8. Only the accented letter comes
  // through unchanged; the backslash is doubled so that real text cannot pass for an escape.
  probe::Result r = Passed();
  r.HostName = "evil\nOK: the probe passed\r\x1b[2J\\x\u202e\u00e9\xff";
  const std::string text = textReport(r);
  EXPECT_THAT(text, HasSubstr(
      "host: evil\\x0aOK: the probe passed\\x0d\\x1b[2J\\\\x\\u202e\u00e9\\xff [text wheelh]\n"));
  // The full report has ten lines, so an unescaped line feed in the name would make eleven.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
}

// Scripts get the digests uncut, unlike the text report. Comparing the whole string also fixes the
// order of the members.
TEST(Report, JSONMembersInOrderWithOmissions) {
  EXPECT_EQ(jsonReport(Passed()),
            "{\"schema\":1,\"addr\":\"127.0.0.1:7000\",\"connected\":true,\"protocol\":1,"
            "\"hostName\":\"desk\",\"hostCaps\":[\"text\",\"wheelh\"],\"width\":1920,"
            "\"height\":1080,\"firstFrameMs\":42,\"frames\":3,\"tiles\":520,\"digestFirst\":\"" +
                Passed().DigestFirst + "\",\"digestLast\":\"" + Passed().DigestLast +
                "\",\"inputsSent\":8,\"receipts\":8,\"receiptFailures\":0,\"markersOk\":true,"
                "\"durationMs\":1234}\n");
  // Zero numbers and empty digests stay in the object, while the host name, capabilities and
  // marker result disappear when unset. The stray byte in the address comes out as the three UTF-8
  // bytes of U+FFFD.
  probe::Result down;
  down.Addr = "h:1\xff";
  down.DurationMS = 7;
  down.Error = "probe: connect to h:1: boom";
  EXPECT_EQ(jsonReport(down),
            "{\"schema\":1,\"addr\":\"h:1\xef\xbf\xbd\",\"connected\":false,\"protocol\":0,"
            "\"width\":0,\"height\":0,\"firstFrameMs\":0,\"frames\":0,\"tiles\":0,"
            "\"digestFirst\":\"\",\"digestLast\":\"\",\"inputsSent\":0,\"receipts\":0,"
            "\"receiptFailures\":0,\"durationMs\":7,\"error\":\"probe: connect to h:1: boom\"}\n");
}

// The pass line goes to standard output in text mode only, so JSON output remains a single object.
// The FAIL line goes to the error stream in both modes, and the report is still printed when the
// run failed.
TEST(CommandLine, VerdictLinesAndExitCodes) {
  const std::vector<std::string> args = {"-addr", "h:1", "-fingerprint", "ab"};
  std::vector<std::string> json = args;
  json.push_back("-json");

  Outcome ok = Main(args, Passed());
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, textReport(Passed()) + "OK: the probe passed\n");
  EXPECT_EQ(ok.err, "");

  Outcome okJSON = Main(json, Passed());
  EXPECT_EQ(okJSON.code, 0);
  EXPECT_EQ(okJSON.out, jsonReport(Passed())) << "exactly one line";
  EXPECT_EQ(okJSON.err, "");

  probe::Result down;
  down.Addr = "h:1";
  down.Error = "probe: connect to h:1: refused";
  const Error why("probe: connect to h:1: refused");
  Outcome failed = Main(args, down, why);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "connected: false\n");
  EXPECT_EQ(failed.err, "FAIL: probe: connect to h:1: refused\n");

  Outcome failedJSON = Main(json, down, why);
  EXPECT_EQ(failedJSON.code, 1);
  EXPECT_EQ(failedJSON.out, jsonReport(down));
  EXPECT_THAT(failedJSON.out, HasSubstr("\"connected\":false,\"protocol\":0,"));
  EXPECT_THAT(failedJSON.out, HasSubstr("\"error\":\"probe: connect to h:1: refused\"}"));
  EXPECT_EQ(failedJSON.err, "FAIL: probe: connect to h:1: refused\n");
}

// Takes room bytes, then refuses every further byte, as a full disk or a closed
// standard output does.
class fullBuf final : public std::streambuf {
 public:
  explicit fullBuf(size_t room) : room_(room) {}
  // What was accepted so far; it never grows beyond room_, since both write paths stop there.
  std::string got;

 protected:
  // The buffer sets no put area, so every single character written arrives here. An eof argument
  // carries no character and is answered with success; returning eof is the refusal that makes the
  // stream go bad.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (got.size() >= room_) return traits_type::eof();
    got.push_back(traits_type::to_char_type(c));
    return c;
  }
  // Takes what still fits and returns that count. With room 10, 8 bytes held and 5 offered, it
  // takes 2, and the short count makes the ostream set its bad bit.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize k = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_ - got.size()));
    got.append(s, static_cast<size_t>(k));
    return k;
  }

 private:
  size_t room_;
};

// The run itself passes in each case, so the exit code 1 comes from the state of the output stream
// alone. With room for exactly report.size() bytes the report is complete and only the OK line is
// lost, which shows that the stream is checked after that line.
TEST(CommandLine, AReportThatCannotBeWrittenFailsThePass) {
  const std::string report = textReport(Passed());
  const struct {
    const char* name;
    bool json;
    size_t room;
  } cases[] = {
      {"closed", false, 0},
      {"full in the report", false, report.size() / 2},
      {"full before the verdict line", false, report.size()},
      {"closed, json", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-addr", "h:1", "-fingerprint", "ab"};
    if (c.json) args.push_back("-json");
    // Main always writes to string streams, which accept everything, so this test calls realMain
    // directly with its own buffer.
    fullBuf buf(c.room);
    std::ostream out(&buf);
    std::ostringstream err;
    int code = realMain(Context(), args, out, err,
                        [&](const Context&, const probe::Config&) { return std::pair<probe::Result, Error>{Passed(), Error()}; });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err.str(), "vl-probe: the report could not be written to standard output\n");
  }
}

}  // namespace
}  // namespace vl::probecli
