/*
 * Checks the flag set and the logger. The flag tests build a fresh Fixture, parse a list of
 * arguments and compare the variables, the leftover arguments and the exact text printed. The
 * logger tests write into one end of a pipe pair and count writes and bytes there, which shows
 * that each message goes out in a single write.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/log.h"
#include "testsupport/pipe.h"

namespace vl {
namespace {

using testsupport::NewPipePair;

using namespace std::chrono_literals;

// Receives the parsed values. The Fixture constructor overwrites these initial values with the
// flags' defaults, so frames starts at 3 rather than 0.
struct Opts {
  std::string addr;
  std::string text;
  bool json = false;
  bool layered = true;
  int64_t frames = 0;
  Duration timeout{};
};

// A set shaped like the programs' own: texts, booleans (one true by default), an
// integer and a duration.
struct Fixture {
  // Declared before fs, which keeps a reference to it, so the stream is built first and destroyed
  // last.
  std::ostringstream out;
  FlagSet fs{"vl-test", out};
  Opts o;
  Fixture() {
    fs.String("addr", &o.addr, "", "host address");
    fs.String("text", &o.text, "a \"quoted\" default", "text to send");
    fs.Bool("json", &o.json, false, "print JSON");
    fs.Bool("layered", &o.layered, true, "include layered windows");
    fs.Int("frames", &o.frames, 3, "number of pictures");
    fs.Dur("timeout", &o.timeout, 30s, "overall deadline");
  }
};

TEST(FlagSet, ParsesEveryForm) {
  Fixture f;
  // Covers one and two dashes, values after '=' and in the next argument, a bare boolean and a
  // negative number.
  ASSERT_TRUE(f.fs.Parse({"-addr", "h:1", "--frames=-7", "-json", "-layered=false",
                          "-timeout", "1m30s", "rest", "-json=false"})
                  .ok())
      << f.out.str();
  EXPECT_EQ(f.o.addr, "h:1");
  EXPECT_EQ(f.o.frames, -7);
  EXPECT_TRUE(f.o.json);  // parsing stopped at "rest"
  EXPECT_FALSE(f.o.layered);
  EXPECT_EQ(f.o.timeout, 90s);
  EXPECT_EQ(f.o.text, "a \"quoted\" default");
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-json=false"}));
  EXPECT_TRUE(f.fs.IsSet("frames"));
  // The default alone does not count as set, even though text holds it.
  EXPECT_FALSE(f.fs.IsSet("text"));
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagSet, StopsAtDoubleDashAndLoneDash) {
  Fixture a;
  ASSERT_TRUE(a.fs.Parse({"--", "-json"}).ok());
  EXPECT_FALSE(a.o.json);
  EXPECT_EQ(a.fs.Args(), std::vector<std::string>{"-json"});
  Fixture b;
  // Unlike "--", which is dropped, a lone "-" stays as the first leftover argument.
  ASSERT_TRUE(b.fs.Parse({"-", "-json"}).ok());
  EXPECT_EQ(b.fs.Args(), (std::vector<std::string>{"-", "-json"}));
}

TEST(FlagSet, ErrorsPrintMessageThenUsage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-frames", "x"}, "invalid value \"x\" for flag -frames: parse error"},
      {{"-frames=1.5"}, "invalid value \"1.5\" for flag -frames: parse error"},
      // One sign at most.
      {{"-frames=+-5"}, "invalid value \"+-5\" for flag -frames: parse error"},
      {{"-frames=-+5"}, "invalid value \"-+5\" for flag -frames: parse error"},
      {{"-frames=++5"}, "invalid value \"++5\" for flag -frames: parse error"},
      {{"-frames=--5"}, "invalid value \"--5\" for flag -frames: parse error"},
      {{"-frames=-"}, "invalid value \"-\" for flag -frames: parse error"},
      {{"-frames= 5"}, "invalid value \" 5\" for flag -frames: parse error"},
      {{"-frames=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -frames: value out of range"},
      {{"-timeout", "30"}, "invalid value \"30\" for flag -timeout: parse error"},
      {{"-json=maybe"}, "invalid value \"maybe\" for flag -json: parse error"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps output and set marks from leaking into the next one.
    Fixture f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.message(), c.message);
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // output begins with the message and then the usage heading.
    EXPECT_EQ(f.out.str().rfind(c.message + "\nUsage of vl-test:\n", 0), 0u) << f.out.str();
  }
}

TEST(FlagSet, HelpPrintsTheListingInNameOrder) {
  for (const char* h : {"-h", "--help"}) {
    Fixture f;
    EXPECT_TRUE(Is(f.fs.Parse({h}), ErrHelp));
    // addr and json show no default because theirs are the empty text and false.
    EXPECT_EQ(f.out.str(),
              "Usage of vl-test:\n"
              "  -addr string\n"
              "    \thost address\n"
              "  -frames int\n"
              "    \tnumber of pictures (default 3)\n"
              "  -json\n"
              "    \tprint JSON\n"
              "  -layered\n"
              "    \tinclude layered windows (default true)\n"
              "  -text string\n"
              "    \ttext to send (default \"a \\\"quoted\\\" default\")\n"
              "  -timeout duration\n"
              "    \toverall deadline (default 30s)\n");
  }
}

TEST(Logger, StampsEachLineAndWritesItWhole) {
  auto [w, r] = NewPipePair();
  auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1734256212004518));
  // The fixed clock makes the fraction predictable: 1734256212004518 microseconds leaves 004518
  // past the whole second.
  Logger host(w, "vl-host: ", Logger::Stamp::TimeOfDayMicros, [&] { return when; });
  // One message lacks a final newline and the next brings its own; both must come out with exactly
  // one.
  host.Print("screen: synthetic");
  host.Printf("{} {}\n", "two", 2);
  EXPECT_EQ(w->out().Writes(), 2u);
  std::string got(w->out().Buffered(), '\0');
  ASSERT_TRUE(ReadFull(*r, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())).ok());
  // The time of day depends on the zone; the shape and the microseconds do not.
  ASSERT_EQ(got.size(), std::string("vl-host: 00:00:00.004518 screen: synthetic\n"
                                    "vl-host: 00:00:00.004518 two 2\n")
                            .size());
  EXPECT_EQ(got.substr(0, 9), "vl-host: ");
  // The prefix takes 9 characters and HH:MM:SS another 8, so the fraction starts at 17, and the
  // part up to and including the newline is 26 long.
  EXPECT_EQ(got.substr(17, 26), ".004518 screen: synthetic\n");
  EXPECT_EQ(got.substr(got.size() - 14), ".004518 two 2\n");
}

TEST(Logger, ManyThreadsNeverSplitALine) {
  auto [w, r] = NewPipePair();
  Logger log(w, "p: ", Logger::Stamp::DateTime);
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log.Print(std::string(50, 'x'));
    });
  }
  // Destroying the jthreads joins them, so the counts below are read after every write has
  // finished.
  ts.clear();
  EXPECT_EQ(w->out().Writes(), 800u);
  // Any date serves here since only the length matters: 3 for the prefix, 20 for the stamp with
  // its spaces, 50 for the text and 1 for the newline make 74 bytes a line.
  EXPECT_EQ(w->out().Buffered(), 800u * std::string("p: 2026/12/15 09:30:12 " + std::string(50, 'x') + "\n").size());
}

}  // namespace
}  // namespace vl
