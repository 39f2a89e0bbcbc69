/*
 * Exercises the test-mode sink and clipboard: what they accept, refuse, keep and log. The
 * fixture's logger writes into a buffer in memory under a fixed clock, and the tests compare the
 * messages left once prefix and stamp are cut off. Refusals are checked by their error and by what
 * must stay unchanged, such as the kept inputs, the count or the log.
 */
#include "logsink/logsink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace vl::logsink {
namespace {

using input::Input;
using input::NoPosition;

// Collects what a logger writes.
class Lines : public Writer {
 public:
  Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(mu);
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Error();
  }
  // Returns a copy, so the caller can parse it without holding mu.
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// GoogleTest builds a new fixture for each test, so counts, lists and log start empty and the sink
// has no screen size until a test sets one.
class SinkTest : public ::testing::Test {
 protected:
  // Must stay declared before sink, whose initializer hands it to the logger.
  std::shared_ptr<Lines> out = std::make_shared<Lines>();
  // A fixed clock keeps the logger's stamp predictable: "P 00:00:00.000000 ".
  Sink sink{std::make_shared<Logger>(out, "P ", Logger::Stamp::TimeOfDayMicros, [] {
    return std::chrono::system_clock::time_point{};
  })};
  // The logged message behind the logger's prefix and stamp, one per line.
  std::vector<std::string> logged() {
    std::vector<std::string> msgs;
    std::string all = out->get();
    size_t pos = 0;
    while (pos < all.size()) {
      // Relies on a newline at the end of each line: with npos, pos would wrap to 0 and the loop
      // would start over.
      size_t nl = all.find('\n', pos);
      std::string line = all.substr(pos, nl - pos);
      // The search starts behind the prefix's own blank; the 15-character stamp then puts the next
      // one at index 17 and the message at 18.
      size_t blank = line.find(' ', 2);  // after "P ", the stamp ends at a blank
      msgs.push_back(line.substr(blank + 1));
      pos = nl + 1;
    }
    return msgs;
  }
};

TEST_F(SinkTest, PositionsAreCheckedAgainstTheScreen) {
  sink.SetScreen(640, 480);
  // On 640x480 the valid positions are 0..639 and 0..479, so the cases sit on both sides of each
  // edge. NoPosition passes only when X and Y both have it; alone it is just a very negative
  // coordinate.
  struct Case {
    const char* name;
    Input in;
    bool ok;
  } cases[] = {
      {"move to the last pixel", {1, input::KindMove, 639, 479, 0}, true},
      {"move to the origin", {2, input::KindMove, 0, 0, 0}, true},
      {"move right of the screen", {3, input::KindMove, 640, 0, 0}, false},
      {"move above the screen", {4, input::KindMove, 0, -1, 0}, false},
      {"move below the screen", {5, input::KindMove, 0, 480, 0}, false},
      {"button down at none", {6, input::KindButtonDown, NoPosition, NoPosition, 0}, true},
      {"button up outside", {7, input::KindButtonUp, -5, 5, 0}, false},
      {"wheel outside", {8, input::KindWheel, 700, 5, 120}, false},
      {"wheel at none", {9, input::KindWheel, NoPosition, NoPosition, -120}, true},
      {"horizontal wheel outside", {10, input::KindWheelH, 5, 500, 120}, false},
      {"only X none is no none position", {11, input::KindMove, NoPosition, 5, 0}, false},
      {"key down ignores position", {12, input::KindKeyDown, 9999, -7, 0x41}, true},
      {"key up ignores position", {13, input::KindKeyUp, -1, 100000, 0x41}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one sink, so each compares with the size before it.
    size_t before = sink.Inputs().size();
    Error err = sink.Inject(c.in);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
      // Stops here on a mismatch, since back() on an empty list would be undefined.
      ASSERT_EQ(sink.Inputs().size(), before + 1);
      EXPECT_EQ(sink.Inputs().back(), c.in);
    } else {
      EXPECT_TRUE(Is(err, ErrOutsideScreen)) << err.message();
      EXPECT_EQ(sink.Inputs().size(), before) << "a refused input is not kept";
    }
  }
  EXPECT_EQ(sink.Count(), 6u) << "only accepted inputs are recorded";
  EXPECT_EQ(logged().size(), 6u);
}

TEST_F(SinkTest, OutsideScreenMessage) {
  sink.SetScreen(640, 480);
  Error err = sink.Inject({1, input::KindMove, 640, 0, 0});
  EXPECT_EQ(err.message(), "logsink: pointer position outside the screen: 640,0 on a 640x480 screen");
  // The message is extended with the position, yet the wrapped sentinel must still be found.
  EXPECT_TRUE(Is(err, ErrOutsideScreen));
  EXPECT_EQ(out->get(), "") << "nothing is logged";
  EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(SinkTest, UnknownKindsAreRefused) {
  // 0 and 8 lie just outside the valid kinds 1..7, and 255 is the largest a uint8_t holds.
  for (int kind : {0, 8, 255}) {
    Error err = sink.Inject({1, static_cast<uint8_t>(kind), 0, 0, 0});
    EXPECT_EQ(err.message(), fmt::format("logsink: unknown input kind {}", kind));
  }
  EXPECT_TRUE(sink.Inputs().empty());
  EXPECT_EQ(sink.Count(), 0u);
  EXPECT_EQ(out->get(), "");
}

TEST_F(SinkTest, WithoutAScreenSizeAnyPositionPasses) {
  EXPECT_FALSE(sink.Inject({1, input::KindMove, -100, 1 << 30, 0}));
  // Setting a width of 0 explicitly must behave like never setting a size.
  sink.SetScreen(0, 0);
  EXPECT_FALSE(sink.Inject({2, input::KindMove, 100000, -3, 0}));
  EXPECT_EQ(sink.Inputs().size(), 2u);
}

TEST_F(SinkTest, LogLines) {
  ASSERT_FALSE(sink.Inject({42, input::KindButtonDown, NoPosition, NoPosition, 1}));
  // Op id 0 is recorded like any other, and Arg is logged in decimal: 0x15B = 347, extended bit
  // included.
  ASSERT_FALSE(sink.Inject({0, input::KindKeyDown, 0, 0, 0x15B}));
  // The newline has to come out escaped, or logged() would split this text into two messages.
  ASSERT_FALSE(sink.InjectText("say \"hi\"\nthen é\t\x01"));
  EXPECT_THAT(logged(), ::testing::ElementsAre(
                            "TEST INPUT: input op=42 kind=2 x=-2147483648 y=-2147483648 arg=1",
                            "TEST INPUT: input op=0 kind=5 x=0 y=0 arg=347",
                            "TEST INPUT: text \"say \\\"hi\\\"\\nthen é\\t\\x01\""));
  EXPECT_EQ(out->get().substr(0, 18), "P 00:00:00.000000 ");
  EXPECT_EQ(sink.Last(), "text \"say \\\"hi\\\"\\nthen é\\t\\x01\"");
  // The list keeps the raw text; only the log line and Last() are quoted.
  EXPECT_THAT(sink.Texts(), ::testing::ElementsAre("say \"hi\"\nthen é\t\x01"));
}

TEST_F(SinkTest, KeepsTheNewest256OfEach) {
  for (int i = 1; i <= 300; ++i) ASSERT_FALSE(sink.Inject({uint64_t(i), input::KindMove, i, i, 0}));
  for (int i = 1; i <= 260; ++i) ASSERT_FALSE(sink.InjectText(std::to_string(i)));
  auto ins = sink.Inputs();
  ASSERT_EQ(ins.size(), Keep);
  // Of 300 inputs the first 44 were dropped, so the oldest one left has op id 45.
  for (size_t i = 0; i < ins.size(); ++i) EXPECT_EQ(ins[i].OpID, 45 + i);
  auto texts = sink.Texts();
  ASSERT_EQ(texts.size(), Keep);
  // 260 texts exceed the limit by 4, which leaves "5" in front.
  EXPECT_EQ(texts.front(), "5");
  EXPECT_EQ(texts.back(), "260");
  // 300 + 260: the count goes on when old entries are dropped.
  EXPECT_EQ(sink.Count(), 560u);
  EXPECT_EQ(sink.Last(), "text \"260\"");
}

TEST(Sink, WithoutALoggerKeepsEverything) {
  Sink sink;
  sink.SetScreen(10, 10);
  EXPECT_FALSE(sink.Inject({1, input::KindMove, 9, 9, 0}));
  EXPECT_TRUE(Is(sink.Inject({2, input::KindMove, 10, 9, 0}), ErrOutsideScreen));
  EXPECT_FALSE(sink.InjectText("x"));
  // The accepted move and the text; the refused move is not counted.
  EXPECT_EQ(sink.Count(), 2u);
  EXPECT_EQ(sink.Inputs().size(), 1u);
  EXPECT_EQ(sink.Last(), "text \"x\"");
}

// Offers both injection interfaces, so a session finds text typing on it.
TEST(Sink, OffersTextInjection) {
  auto sink = std::make_shared<Sink>();
  std::shared_ptr<input::Injector> inj = sink;
  // The cast goes sideways from one base to the other, which works because the object behind the
  // pointer is a Sink.
  EXPECT_NE(dynamic_cast<input::TextInjector*>(inj.get()), nullptr);
}

// The test mode's clipboard: each accepted text is kept, logged whole on one line
// and heard by the watchers in order; a text that may not cross is refused with
// nothing kept, logged or heard.
TEST_F(SinkTest, ClipboardLogsAndTellsEachText) {
  // Shares the fixture's buffer; the fixture's sink stays unused here, so logged() holds clipboard
  // lines only.
  Clipboard clip(std::make_shared<Logger>(out, "P ", Logger::Stamp::TimeOfDayMicros,
                                          [] { return std::chrono::system_clock::time_point{}; }));
  std::vector<std::string> heard;
  const uint64_t id = clip.Watch([&](const std::string& t) { heard.push_back(t); });
  ASSERT_FALSE(clip.Set("two\nlines \"quoted\""));
  // One character in two UTF-8 bytes: the log line counts bytes.
  ASSERT_FALSE(clip.Set("\xC3\xA9"));
  // An empty text, a byte that UTF-8 never contains, a NUL (the explicit length keeps the string
  // from ending there) and one byte more than MaxText.
  const struct {
    std::string text;
    const Error* want;
  } refused[] = {
      {"", &clipboard::ErrEmpty},
      {"a\xFF", &clipboard::ErrNotText},
      {std::string("a\0b", 3), &clipboard::ErrNotText},
      {std::string(clipboard::MaxText + 1, 'x'), &clipboard::ErrTooLarge},
  };
  for (const auto& r : refused) EXPECT_TRUE(Is(clip.Set(r.text), *r.want)) << r.text.size();
  EXPECT_THAT(logged(), ::testing::ElementsAre("TEST CLIPBOARD: 18 bytes \"two\\nlines \\\"quoted\\\"\"",
                                               "TEST CLIPBOARD: 2 bytes \"\xC3\xA9\""));
  // Read without waiting, as the watchers run within Set.
  EXPECT_THAT(heard, ::testing::ElementsAre("two\nlines \"quoted\"", "\xC3\xA9"));
  // The four refusals left the last accepted text and the count alone.
  EXPECT_EQ(clip.Text(), "\xC3\xA9");
  EXPECT_EQ(clip.Count(), 2u);

  clip.Unwatch(id);
  ASSERT_FALSE(clip.Set("unheard"));
  // The text was set, but the removed watcher no longer hears it.
  EXPECT_EQ(heard.size(), 2u);
  clip.Close();
  EXPECT_TRUE(Is(clip.Set("late"), clipboard::ErrClosed));
  // Close keeps the last text readable, and the late one did not replace it.
  EXPECT_EQ(clip.Text(), "unheard");
}

}  // namespace
}  // namespace vl::logsink
