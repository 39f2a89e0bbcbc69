#include "win32/win32.h"

#include <gtest/gtest.h>

#include "win32/sim.h"

namespace vl::win32 {
namespace {

TEST(UTF16, BothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"\\\\.\\DISPLAY1", u"\\\\.\\DISPLAY1"},
      {"\xC3\xA9\xE4\xB8\xAD", u"\u00E9\u4E2D"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUTF16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(FromUTF16(c.utf16.data(), c.utf16.size()), c.utf8) << c.utf8;
  }
  // Bytes that are not UTF-8 become U+FFFD one by one, surrogates written as UTF-8
  // among them.
  EXPECT_EQ(ToUTF16("a\xFF\xC3"), u"a\uFFFD\uFFFD");
  EXPECT_EQ(ToUTF16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  // Reading stops at the first zero unit; unpaired surrogates become U+FFFD.
  const char16_t units[] = {u'A', 0xD800, u'B', 0xDC00, 0, u'C'};
  EXPECT_EQ(FromUTF16(units, 6), "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");
  EXPECT_EQ(FromUTF16(units, 1), "A");
}

// A procedure the table has no entry for fails like a failing procedure, and the
// error names it.
TEST(Procs, MissingProcedure) {
  sim::Desktop& desk = sim::Desktop::Get();
  desk.Reset();
  Procs& t = desk.procs();
  EXPECT_TRUE(t.GetDpiForMonitor);
  desk.SetOptional(false);
  EXPECT_FALSE(t.GetDpiForMonitor);
  UINT x = 7, y = 7;
  EXPECT_EQ(t.GetDpiForMonitor(nullptr, 0, &x, &y), 0);
  EXPECT_EQ(x, 7u);
  EXPECT_EQ(t.ErrorText(), "the procedure GetDpiForMonitor is not available");
  // The next call that reaches a procedure reports that procedure's error.
  EXPECT_EQ(t.GetDC(reinterpret_cast<HWND>(1)), nullptr);
  EXPECT_EQ(t.ErrorText(), "the simulation has no windows");
  desk.Reset();
}

}  // namespace
}  // namespace vl::win32
