// The Windows clipboard over the system's own procedures (run under Wine in the
// test suite), on a clock the tests move.
#include "clipboard/winclipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "win32/win32.h"

namespace vl::clipboard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Goes both to OpenWindows and to the clock's Advance, so that one look() of the fixture reaches
// one tick of the task.
constexpr Duration every = 100ms;

// Another program's side of the clipboard, through the same procedures.
void copyElsewhere(const std::u16string& text) {
  win32::Procs& api = win32::Api();
  // Two bytes a unit, and one unit more for the closing zero: 19 units of text take 40 bytes.
  win32::HGLOBAL mem = api.GlobalAlloc(win32::GMEM_MOVEABLE, (text.size() + 1) * 2);
  ASSERT_NE(mem, nullptr);
  auto* p = static_cast<char16_t*>(api.GlobalLock(mem));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, text.data(), text.size() * 2);
  p[text.size()] = 0;
  api.GlobalUnlock(mem);
  ASSERT_TRUE(api.OpenClipboard(nullptr)) << api.ErrorText();
  ASSERT_TRUE(api.EmptyClipboard()) << api.ErrorText();
  // Once this succeeds the memory belongs to the system, so it is not freed here.
  ASSERT_TRUE(api.SetClipboardData(win32::CF_UNICODETEXT, mem)) << api.ErrorText();
  api.CloseClipboard();
}

std::u16string readElsewhere() {
  win32::Procs& api = win32::Api();
  if (!api.OpenClipboard(nullptr)) return u"(not opened)";
  // Stands for a missing text, so that a failed comparison shows which step went wrong.
  std::u16string out = u"(no text)";
  if (win32::HANDLE h = api.GetClipboardData(win32::CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const char16_t*>(api.GlobalLock(h))) {
      // Copies up to the zero unit, and must do so before the unlock and the close, after which p
      // may no longer be used.
      out = p;
      api.GlobalUnlock(h);
    }
  }
  api.CloseClipboard();
  return out;
}

class SystemClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = OpenWindows(WindowsOptions{&clock, every, 10});
    ASSERT_TRUE(c.ok()) << c.error().message();
    clip = *c;
    clip->Watch([this](const std::string& t) {
      std::lock_guard lk(mu);
      heard.push_back(t);
    });
    // Waits until the task has set its first deadline; an Advance before that would leave the
    // deadline a whole interval further away.
    settle();
  }
  void TearDown() override {
    // Close joins the task, so no watcher can touch heard or mu while the fixture is destroyed.
    // clip is null when the opening failed.
    if (clip) clip->Close();
  }
  void settle() { ASSERT_TRUE(clock.AwaitBlocked(1)); }
  void look() {
    clock.Advance(every);
    settle();
  }
  std::vector<std::string> heardNow() {
    std::lock_guard lk(mu);
    return heard;
  }

  ManualTime clock;
  std::shared_ptr<Clipboard> clip;
  std::mutex mu;
  std::vector<std::string> heard;
};

TEST_F(SystemClipboard, ASetTextIsThereForOtherPrograms) {
  ASSERT_FALSE(clip->Set("first\nsecond \xC3\xA9\xF0\x9F\x98\x80"));
  // The clock is not moved: a new Set is tried without waiting for a tick.
  settle();
  EXPECT_EQ(readElsewhere(), u"first\r\nsecond \u00E9\U0001F600");
  // This tick would read the text back if putText had not recorded the sequence number of its own
  // change.
  look();
  EXPECT_THAT(heardNow(), ElementsAre("first\nsecond \xC3\xA9\xF0\x9F\x98\x80")) << "heard once";
}

TEST_F(SystemClipboard, AnotherProgramsTextIsHeard) {
  copyElsewhere(u"copied\r\nelsewhere \u20AC");
  look();
  EXPECT_THAT(heardNow(), ElementsAre("copied\nelsewhere \xE2\x82\xAC"));
  look();
  EXPECT_EQ(heardNow().size(), 1u) << "a change is heard once";
}

}  // namespace
}  // namespace vl::clipboard
