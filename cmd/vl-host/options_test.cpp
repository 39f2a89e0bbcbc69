/*
 * Tests the command line in two layers. The first calls newFlagSet, resolveModes, parseSize and
 * stateDir directly, with fixed system descriptions and fake directories so that most results do
 * not depend on the machine. The second runs realMain with in-memory writers and checks its exit
 * code and what it wrote. The last test needs a child process, because the behaviour it checks is
 * the end of the process itself.
 */
#include "options.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/sys.h"
#include "base/version.h"
#include "realmain.h"
#include "testsupport/pipe.h"

namespace vl::hostcli {
namespace {

using namespace std::chrono_literals;

TEST(HostFlags, DefaultsMatchTheDocumentedTable) {
  options o;
  // Starts as true so that the false expected below can come only from the flag set.
  bool version = true;
  std::ostringstream out;
  auto fs = newFlagSet(o, version, out);
  ASSERT_TRUE(fs->Parse({}).ok());
  EXPECT_EQ(o.listen, "127.0.0.1:7000");
  EXPECT_EQ(o.display, "primary");
  // This holds on both kinds of system: where the flag is not declared, the options initialiser
  // supplies the true.
  EXPECT_TRUE(o.layered);
  EXPECT_EQ(o.fps, 10);
  EXPECT_EQ(o.boost, 30);
  EXPECT_EQ(o.idle, 2);
  EXPECT_EQ(o.control, "stdio");
  EXPECT_EQ(o.scene, "blocks");
  EXPECT_EQ(o.size, "1920x1080");
  EXPECT_EQ(o.writeTimeout, 30s);
  EXPECT_EQ(o.clipboard, "both");
  EXPECT_FALSE(version || o.pair || o.noAuth || o.allowWinL || o.testMode);
  EXPECT_TRUE(o.stateDir.empty() && o.source.empty() && o.inject.empty());
}

// Fixed descriptions let both systems' texts and names be tested on either one. Unescaped, the
// display example reads \\\\.\\DISPLAY2.
const NativeModes windows{"gdi", "sendinput", "\\\\.\\DISPLAY2", true};
const NativeModes x11{"x11", "xtest", "HDMI-1", false};

TEST(HostFlags, UsageListsEveryFlagWithItsDefault) {
  // Each entry is the flag with its type, then a help line indented by four spaces and a tab. A
  // false or empty default is not shown, so -version has none, and the bracket after -state-dir is
  // part of its help text.
  const std::vector<std::string> common = {
      "  -fps int\n    \tcapture rate while the viewer is watching (default 10)\n",
      "  -write-timeout duration\n    \thow long the controller may leave events unread "
      "before the host takes it for gone (default 30s)\n",
      "  -version\n    \tprint the version and exit\n",
      "  -state-dir string\n    \twhere the identity and the paired devices are kept "
      "(default: a per-user directory; in test mode a throwaway one)\n",
      "  -listen string\n    \tUDP address to listen on (port 7000 when none is given); use "
      "0.0.0.0:7000 to be reachable from the network (default \"127.0.0.1:7000\")\n",
  };
  // These two entries stand apart from the common ones because their presence depends on the
  // system.
  const std::string layered =
      "  -layered\n    \tinclude layered windows (tooltips, menus) in the capture (default true)\n";
  const std::string winL = "  -allow-win-l\n    \tlet a viewer press Win+L, which locks the host\n";
  // Layered windows and the Win+L lock exist on Windows only; a host elsewhere
  // neither lists nor takes those flags.
  const struct {
    // A reference is enough, since the rows point at constants that live as long as the program.
    const NativeModes& native;
    bool windowsFlags;
  } systems[] = {{windows, true}, {x11, false}};
  for (const auto& s : systems) {
    SCOPED_TRACE(s.native.source);
    options o;
    bool version = false;
    std::ostringstream out;
    auto fs = newFlagSet(o, version, out, s.native);
    // Asking for help counts as a parse error of its own kind, and the usage has been written to
    // out by then.
    EXPECT_TRUE(Is(fs->Parse({"-help"}), ErrHelp));
    const std::string usage = out.str();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(usage.rfind("Usage of vl-host:\n", 0), 0u) << usage;
    std::vector<std::string> lines = common;
    // These two help texts are put together from the native names, so they are built for each
    // system.
    lines.push_back("  -display string\n    \tmonitor to share: \"primary\", an index, or a device name such as " +
                    s.native.displayExample + " (default \"primary\")\n");
    lines.push_back("  -source string\n    \t\"" + s.native.source +
                    "\" for the real screen or \"pattern\" for a synthetic one (default " +
                    s.native.source + ", or pattern in test mode)\n");
    for (const std::string& line : lines) EXPECT_NE(usage.find(line), std::string::npos) << line;
    // Comparing the two truth values checks both directions: listed where the flags exist, absent
    // where they do not.
    EXPECT_EQ(usage.find(layered) != std::string::npos, s.windowsFlags) << usage;
    EXPECT_EQ(usage.find(winL) != std::string::npos, s.windowsFlags) << usage;

    // A fresh options value keeps the help run above from affecting this parse.
    options p;
    std::ostringstream msgs;
    // Both values are the opposite of the defaults, so the check below proves that they were
    // stored. On the X11 description the parse fails, as neither flag is declared.
    Error err = newFlagSet(p, version, msgs, s.native)->Parse({"-allow-win-l", "-layered=false"});
    EXPECT_EQ(err.ok(), s.windowsFlags) << msgs.str();
    if (s.windowsFlags) {
      EXPECT_TRUE(p.allowWinL && !p.layered);
    }
  }
}

// The Windows names are passed explicitly, so the table holds on any system. The \"GDI\" row shows
// that names are compared with their case.
TEST(ResolveModes, Table) {
  const struct {
    bool test;
    std::string source, inject;
    std::string wantSource, wantInput, wantErr;
  } cases[] = {
      {false, "", "", "gdi", "sendinput", ""},
      {true, "", "", "pattern", "log", ""},
      {true, "pattern", "", "pattern", "log", ""},
      {true, "gdi", "", "", "", "-test-mode means exactly -source pattern -inject log"},
      {true, "", "sendinput", "", "", "-test-mode means exactly -source pattern -inject log"},
      {false, "pattern", "", "", "", "-source pattern and -inject log are only for -test-mode"},
      {false, "", "log", "", "", "-source pattern and -inject log are only for -test-mode"},
      {false, "vnc", "", "", "", "unknown -source \"vnc\" (want gdi or pattern)"},
      {false, "GDI", "", "", "", "unknown -source \"GDI\" (want gdi or pattern)"},
      {false, "gdi", "uinput", "", "", "unknown -inject \"uinput\" (want sendinput or log)"},
  };
  for (const auto& c : cases) {
    options o;
    o.testMode = c.test;
    o.source = c.source;
    o.inject = c.inject;
    Result<Modes> m = resolveModes(o, windows);
    // An empty wantErr marks a row that must succeed; in the others the wanted modes are left
    // empty and not looked at.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->source, c.wantSource);
      EXPECT_EQ(m->input, c.wantInput);
    } else {
      ASSERT_FALSE(m.ok()) << c.source << "/" << c.inject;
      EXPECT_EQ(m.error().message(), c.wantErr);
    }
  }
}

// The X11 desktop's names take the place of the Windows ones, which mean nothing there.
TEST(ResolveModes, TheSystemsOwnNames) {
  // The first row leaves both names out and must give the same modes as the second, which spells
  // them out.
  const struct {
    std::string source, inject;
    std::string wantErr;
  } cases[] = {
      {"", "", ""},
      {"x11", "xtest", ""},
      {"gdi", "", "unknown -source \"gdi\" (want x11 or pattern)"},
      {"", "sendinput", "unknown -inject \"sendinput\" (want xtest or log)"},
      {"pattern", "xtest", "-source pattern and -inject log are only for -test-mode"},
  };
  for (const auto& c : cases) {
    options o;
    o.source = c.source;
    o.inject = c.inject;
    Result<Modes> m = resolveModes(o, x11);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->source, "x11");
      EXPECT_EQ(m->input, "xtest");
    } else {
      ASSERT_FALSE(m.ok()) << c.source << "/" << c.inject;
      EXPECT_EQ(m.error().message(), c.wantErr);
    }
  }
}

// One leading sign on a number is accepted, so \"-800x600\" gives a width of -800. Two signs, a
// sign without digits, an empty side or a space make the whole text fail.
TEST(ParseSize, Table) {
  const struct {
    std::string in;
    int64_t w, h;
    bool ok;
  } cases[] = {
      {"1920x1080", 1920, 1080, true}, {"800X600", 800, 600, true}, {"-800x600", -800, 600, true},
      {"+8x+6", 8, 6, true},           {"800", 0, 0, false},        {"800x600x2", 0, 0, false},
      {"x600", 0, 0, false},           {"800x", 0, 0, false},       {" 800x600", 0, 0, false},
      {"8 00x600", 0, 0, false},       {"0x10x20", 0, 0, false},     {"++8x6", 0, 0, false},
      {"+-8x6", 0, 0, false},          {"8x-+6", 0, 0, false},      {"--8x6", 0, 0, false},
      {"-x6", 0, 0, false},            {"8x+", 0, 0, false},
  };
  for (const auto& c : cases) {
    Result<Size> s = parseSize(c.in);
    if (c.ok) {
      ASSERT_TRUE(s.ok()) << c.in;
      EXPECT_EQ(s->width, c.w);
      EXPECT_EQ(s->height, c.h);
    } else {
      ASSERT_FALSE(s.ok()) << c.in;
      // The expected message can use plain quotes because none of the inputs holds a character
      // that needs escaping.
      EXPECT_EQ(s.error().message(), "-size \"" + c.in + "\" is not WIDTHxHEIGHT");
    }
  }
}

// Stands in for the system's directories without touching the disk, and records how many temporary
// directories were asked for and what was removed.
struct FakeDirs {
  std::string localAppData;
  bool configFails = false;
  int temps = 0;
  std::vector<std::string> removed;
  // The functions keep a pointer to this object, so it must outlive them, and also the clean-up
  // that stateDir makes from them.
  SystemDirs dirs(char sep) {
    return SystemDirs{
        [this] { return localAppData; },
        [this]() -> Result<std::string> {
          // The failure can be switched on by a test to reach the case where no directory is
          // found.
          if (configFails) return Error("no home");
          return std::string("/home/u/.config");
        },
        [this](std::string_view prefix) -> Result<std::string> {
          ++temps;
          // The ending is fixed, so a test can name the whole path it expects.
          return "/tmp/" + std::string(prefix) + "abc";
        },
        [this](const std::string& p) {
          removed.push_back(p);
          return Error();
        },
        sep,
    };
  }
};

TEST(StateDir, ChoosesTheDirectoryAndItsCleanup) {
  {  // given: used as is, also in test mode, and nothing is made or removed
    FakeDirs f;
    options o;
    o.stateDir = "/srv/state";
    o.testMode = true;
    auto d = stateDir(o, f.dirs('/'));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->path, "/srv/state");
    // Calling the clean-up is part of the check: it must be callable here and yet remove nothing.
    d->cleanup();
    EXPECT_EQ(f.temps, 0);
    EXPECT_TRUE(f.removed.empty());
  }
  {  // test mode: a fresh temporary directory that the clean-up removes
    FakeDirs f;
    options o;
    o.testMode = true;
    // The SystemDirs passed here is gone after this statement, so the later clean-up also shows
    // that stateDir kept its own copies.
    auto d = stateDir(o, f.dirs('/'));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->path, "/tmp/vl-host-test-abc");
    // Nothing may be removed before the clean-up is called, or the host would lose its directory
    // while running.
    EXPECT_TRUE(f.removed.empty());
    d->cleanup();
    EXPECT_EQ(f.removed, std::vector<std::string>{"/tmp/vl-host-test-abc"});
  }
  {  // LOCALAPPDATA with the Windows separator
    FakeDirs f;
    // The fake configuration directory is available too, so the result shows that the local one is
    // preferred.
    f.localAppData = "C:\\Users\\a\\AppData\\Local";
    auto d = stateDir(options{}, f.dirs('\\'));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->path, "C:\\Users\\a\\AppData\\Local\\vorla\\vl-host");
  }
  {  // no LOCALAPPDATA: the configuration directory
    FakeDirs f;
    auto d = stateDir(options{}, f.dirs('/'));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->path, "/home/u/.config/vorla/vl-host");
  }
  {  // neither
    FakeDirs f;
    f.configFails = true;
    auto d = stateDir(options{}, f.dirs('/'));
    ASSERT_FALSE(d.ok());
    // The message joins the advice for the user with the underlying cause after a colon.
    EXPECT_EQ(d.error().message(),
              "cannot find a place for the state directory (use -state-dir): no home");
  }
}

// Uses the default SystemDirs, so this one works on the real disk and shows that the path returned
// is a directory already made.
TEST(StateDir, RealTestModeDirectoryIsMadeAndRemoved) {
  options o;
  o.testMode = true;
  auto d = stateDir(o);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_NE(d->path.find("vl-host-test-"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(d->path));
  d->cleanup();
  EXPECT_FALSE(std::filesystem::exists(d->path));
}

// Keeps what is written to it.
struct textWriter final : Writer {
  std::string text;
  Error Write(std::span<const uint8_t> d) override {
    text.append(reinterpret_cast<const char*>(d.data()), d.size());
    return Error();
  }
};

// -version acts only once the command line has parsed: with -nope behind it the result is code 2
// and nothing on standard output.
TEST(RealMain, VersionHelpAndBadFlags) {
  const struct {
    std::vector<std::string> args;
    // Standard output must match in full, standard error only at its start, because the usage text
    // follows some messages.
    int code;
    std::string out, errStart;
  } cases[] = {
      {{"-version"}, 0, "vl-host " + std::string(Version) + "\n", ""},
      {{"--version", "-nope"}, 2, "", "flag provided but not defined: -nope\n"},
      {{"-version", "extra", "-nope"}, 0, "vl-host " + std::string(Version) + "\n", ""},  // parsing stops at "extra"
      {{"-h"}, 2, "", "Usage of vl-host:\n"},
      {{"-fps", "ten"}, 2, "", "invalid value \"ten\" for flag -fps: parse error\nUsage of vl-host:\n"},
      {{"-fps", "+-5", "-version"}, 2, "", "invalid value \"+-5\" for flag -fps: parse error\n"},
      // The start-up error, an event on standard output since the controller reads that.
      {{"-test-mode", "-clipboard", "sideways"},
       2,
       R"({"event":"error","errorCode":"startup","message":"-clipboard: unknown clipboard sharing \"sideways\" )"
       R"x((want both, to-viewer, from-viewer or none)"})x"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    // Each row gets its own pipe and writers, so output from one run cannot satisfy the next.
    auto in = testsupport::NewPipePair().first;
    auto out = std::make_shared<textWriter>(), err = std::make_shared<textWriter>();
    int code = realMain(Context(), c.args, in, out, err);
    EXPECT_EQ(code, c.code) << c.args[0];
    EXPECT_EQ(out->text, c.out);
    EXPECT_EQ(err->text.rfind(c.errStart, 0), 0u) << err->text;
  }
}

// A host that waits for a controller on a console a person types at says so, once,
// and how to start a console host instead; a controller's pipe hears nothing extra,
// and neither does a console host.
TEST(RealMain, AConsoleWaitingForAControllerIsToldWhatIsHappening) {
  // Of the three rows only the one with both a console and stdio control expects the note, so
  // either condition missing must silence it.
  const struct {
    const char* control;
    bool console;
    bool told;
  } cases[] = {{"stdio", true, true}, {"stdio", false, false}, {"none", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} console={}", c.control, c.console));
    auto dir = sys::MakeTempDir("vl-hostcli-test-");
    ASSERT_TRUE(dir.ok());
    auto [run, interrupt] = WithCancel(Context());
    // This has to come before realMain, which would otherwise go on running with nobody to end it.
    interrupt();  // the host stops as soon as it has started
    auto in = testsupport::NewPipePair().first;
    auto out = std::make_shared<textWriter>(), err = std::make_shared<textWriter>();
    // Port 0 lets the system choose a free port, so the test does not clash with a host already
    // running.
    const std::vector<std::string> args = {"-test-mode", "-control", c.control, "-listen", "127.0.0.1:0",
                                           "-state-dir", *dir};
    // A run ended by its context counts as a success, hence the code 0.
    EXPECT_EQ(realMain(run, args, in, out, err, Context(), c.console), 0) << err->text;
    EXPECT_EQ(err->text.find(ConsoleControllerNote) != std::string::npos, c.told) << err->text;
    (void)sys::RemoveAll(*dir);
  }
}

// Writes through to standard error (what a death test can see) and raises a signal
// once the "ready" event went through.
struct readySpy final : Writer {
  // Shared ownership lets the waiting thread hold the signal independently of this writer.
  std::shared_ptr<Signal> ready = std::make_shared<Signal>();
  Error Write(std::span<const uint8_t> d) override {
    // The event goes out before the signal fires, so whoever wakes up can rely on it having been
    // written.
    Error e = sys::Stderr()->Write(d);
    // The quoted name is looked for within a single write; an event split over two writes would go
    // unnoticed.
    if (std::string_view(reinterpret_cast<const char*>(d.data()), d.size()).find("\"ready\"") !=
        std::string_view::npos) {
      ready->Fire();
    }
    return e;
  }
};

// The interrupt after the first one must end a host however stuck its stop is:
// here realMain waits for a stop that never comes, and the hurry context alone
// ends the process, with the exit code of an interrupt and the events queued so
// far handed to the controller.
TEST(RealMainDeathTest, HurryEndsTheProcessAtOnceWithTheInterruptsCode) {
  // This style runs the test again in a new process instead of carrying on from a fork, which
  // suits code that works with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = sys::MakeTempDir("vl-hostcli-test-");
  ASSERT_TRUE(dir.ok());
  // Runs only in the child process, so it may end that process without harm to the test run.
  auto stuckHost = [&] {
    auto [hurry, hurryUp] = WithCancel(Context());
    auto in = testsupport::NewPipePair().first;  // stays open: no end of input
    auto out = std::make_shared<readySpy>();
    // The second interrupt waits for the ready event. Without that the process could end before
    // the event was written, and the match on it below would fail.
    std::jthread second([ready = out->ready, hurryUp = hurryUp] {
      ready->Wait();
      hurryUp();
    });
    // realMain gets a run context that nobody cancels, so the only way out these arguments leave
    // is the hurry context.
    const std::vector<std::string> args = {"-test-mode", "-control", "stdio", "-listen", "127.0.0.1:0",
                                           "-state-dir", *dir};
    (void)realMain(Context(), args, in, out, std::make_shared<textWriter>(), hurry);
    // The 7 cannot be mistaken for the expected 0, so a realMain that returns makes the test fail.
    std::_Exit(7);  // realMain returned on its own
  };
  // The pattern is matched against the child's standard error, which is why readySpy writes there
  // rather than to memory.
  EXPECT_EXIT(stuckHost(), ::testing::ExitedWithCode(0), "\"event\":\"ready\"");
  (void)sys::RemoveAll(*dir);
}

}  // namespace
}  // namespace vl::hostcli
