// The Windows clipboard over the simulated desktop, on a clock the tests move.
#include "clipboard/winclipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "win32/sim.h"

namespace vl::clipboard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr Duration every = 200ms;

class WinClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk.Reset();
    win32::Use(&desk.procs());
  }
  void TearDown() override {
    if (clip) clip->Close();
    win32::Use(nullptr);
    desk.Reset();
  }
  void open(int tries = 10) {
    auto c = OpenWindows(WindowsOptions{&clock, every, tries});
    ASSERT_TRUE(c.ok()) << c.error().message();
    clip = *c;
    clip->Watch([this](const std::string& t) {
      std::lock_guard lk(mu);
      heard.push_back(t);
    });
    clip->OnError([this](const Error& e) {
      std::lock_guard lk(mu);
      troubles.push_back(e.message());
    });
    settle();
  }
  // Lets the clipboard's task do all that the clock's time allows.
  void settle() { ASSERT_TRUE(clock.AwaitBlocked(1)); }
  void look() {
    clock.Advance(every);
    settle();
  }
  std::vector<std::string> heardNow() {
    std::lock_guard lk(mu);
    return heard;
  }
  std::vector<std::string> troublesNow() {
    std::lock_guard lk(mu);
    return troubles;
  }

  win32::sim::Desktop& desk = win32::sim::Desktop::Get();
  ManualTime clock;
  std::shared_ptr<Clipboard> clip;
  std::mutex mu;
  std::vector<std::string> heard, troubles;
};

// Only changes made after the opening are heard, each at the next look, with its
// line ends turned into LF; the clipboard is open only while it is read.
TEST_F(WinClipboardTest, ATextCopiedElsewhereIsHeardAtTheNextLook) {
  desk.CopyText(u"there before");
  open();
  look();
  EXPECT_THAT(heardNow(), IsEmpty());

  desk.CopyText(u"line\r\nnext \u00E9\U0001F600");
  settle();
  EXPECT_THAT(heardNow(), IsEmpty()) << "not before the next look";
  look();
  EXPECT_THAT(heardNow(), ElementsAre("line\nnext \xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(desk.ClipboardOpen());

  // Nothing to share: another format, an empty text.
  desk.CopyOther(2);
  look();
  desk.CopyText(u"");
  look();
  EXPECT_EQ(heardNow().size(), 1u);

  // A program that holds the clipboard open delays the reading to a later look.
  desk.CopyText(u"held");
  desk.Fail("OpenClipboard", 1);
  look();
  EXPECT_EQ(heardNow().size(), 1u);
  look();
  EXPECT_THAT(heardNow(), ElementsAre(testing::_, "held"));

  // Reading stops at the first zero unit; an unpaired surrogate becomes U+FFFD.
  desk.CopyText(std::u16string(u"a\xD800" u"b\0c", 5));
  look();
  EXPECT_EQ(heardNow().back(), "a\xEF\xBF\xBD" "b");
  EXPECT_THAT(troublesNow(), IsEmpty());
}

// A text set goes onto the clipboard in Windows' line ends at once, is heard like
// any other (once: its own change is not read back) and leaves no memory behind.
TEST_F(WinClipboardTest, SetPutsTheTextThereAndTellsTheWatchers) {
  open();
  ASSERT_FALSE(clip->Set("one\ntwo\r\nthree \xE2\x82\xAC"));
  settle();
  EXPECT_EQ(desk.ClipboardText(), u"one\r\ntwo\r\nthree \u20AC");
  EXPECT_THAT(heardNow(), ElementsAre("one\ntwo\r\nthree \xE2\x82\xAC"));
  EXPECT_FALSE(desk.ClipboardOpen());
  EXPECT_EQ(desk.LiveGlobals(), 0);
  look();
  look();
  EXPECT_EQ(heardNow().size(), 1u);

  EXPECT_TRUE(Is(clip->Set(""), ErrEmpty));
  EXPECT_TRUE(Is(clip->Set(std::string(MaxText + 1, 'x')), ErrTooLarge));
  EXPECT_TRUE(Is(clip->Set("\xFF"), ErrNotText));
}

// While another program holds the clipboard open, a text to set is tried again at
// each look, up to its tries; then it is dropped and reported. No try leaks.
TEST_F(WinClipboardTest, ABusyClipboardIsTriedAgainThenGivenUp) {
  open(3);
  desk.Fail("OpenClipboard", 2);
  ASSERT_FALSE(clip->Set("patient"));
  settle();
  EXPECT_EQ(desk.ClipboardText(), std::nullopt);
  look();
  EXPECT_EQ(desk.ClipboardText(), std::nullopt);
  EXPECT_EQ(desk.LiveGlobals(), 0);
  look();
  EXPECT_EQ(desk.ClipboardText(), u"patient");
  EXPECT_THAT(troublesNow(), IsEmpty());

  desk.Fail("OpenClipboard", 5);
  ASSERT_FALSE(clip->Set("given up"));
  settle();
  look();
  look();
  look();
  EXPECT_EQ(desk.ClipboardText(), u"patient");
  EXPECT_THAT(troublesNow(),
              ElementsAre("clipboard: another program kept the Windows clipboard open; the text to put there was "
                          "dropped"));
  EXPECT_EQ(desk.LiveGlobals(), 0);
  EXPECT_THAT(heardNow(), ElementsAre("patient"));
}

TEST_F(WinClipboardTest, FailuresAreReportedAndLeaveNothingBehind) {
  open();
  const struct {
    const char* proc;
    std::string want;
  } cases[] = {
      {"GlobalAlloc", "clipboard: no memory for the text: simulated failure of GlobalAlloc"},
      {"GlobalLock", "clipboard: no memory for the text: simulated failure of GlobalLock"},
      {"EmptyClipboard", "clipboard: cannot empty the Windows clipboard: simulated failure of EmptyClipboard"},
      {"SetClipboardData",
       "clipboard: cannot put the text on the Windows clipboard: simulated failure of SetClipboardData"},
  };
  for (const auto& c : cases) {
    desk.Fail(c.proc);
    ASSERT_FALSE(clip->Set(std::string("text for ") + c.proc));
    settle();
    EXPECT_EQ(troublesNow().back(), c.want);
    EXPECT_EQ(desk.LiveGlobals(), 0) << c.proc;
    EXPECT_FALSE(desk.ClipboardOpen()) << c.proc;
  }
  EXPECT_THAT(heardNow(), IsEmpty());
  EXPECT_EQ(desk.ClipboardText(), std::nullopt);
}

// A text over the limit is reported and not heard, whether it has more characters
// than the limit has bytes (then it is not even copied) or more bytes of UTF-8.
TEST_F(WinClipboardTest, TextsOverTheLimitAreReportedNotHeard) {
  open();
  desk.CopyText(std::u16string(MaxText, u'a'));
  look();
  ASSERT_EQ(heardNow().size(), 1u);
  EXPECT_EQ(heardNow()[0].size(), MaxText);

  desk.CopyText(std::u16string(MaxText + 1, u'a'));
  look();
  desk.CopyText(std::u16string(MaxText / 2 + 1, u'\u00E9'));
  look();
  EXPECT_EQ(heardNow().size(), 1u);
  EXPECT_THAT(troublesNow(),
              ElementsAre("clipboard: the text copied on this desktop (1048577 characters or more) is over the 1 MiB "
                          "limit; it is not shared",
                          "clipboard: the text copied on this desktop is over the 1 MiB limit (1048578 bytes); it is "
                          "not shared"));
}

TEST_F(WinClipboardTest, NothingHappensOnceClosed) {
  open();
  clip->Close();
  EXPECT_TRUE(Is(clip->Set("late"), ErrClosed));
  desk.CopyText(u"unheard");
  clock.Advance(every * 3);
  EXPECT_THAT(heardNow(), IsEmpty());
  EXPECT_EQ(desk.ClipboardText(), u"unheard");
}

}  // namespace
}  // namespace vl::clipboard
