#include "base/format.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeAStringLiteral) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u0085")"},                // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                // no-break space
      {"\xE2\x80\xAE", R"("\u202e")"},            // bidi override
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},    // language tag
      {"\xff", R"("\xff")"},                      // invalid byte
      {"a\xC3", R"("a\xc3")"},                    // cut short
      {"\xC0\xAF", R"("\xc0\xaf")"},              // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},      // surrogate
      {R"(\\.\DISPLAY2)", R"("\\\\.\\DISPLAY2")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Text from a peer keeps its letters, whatever the script, and loses every way of
// breaking the line it is shown in or of reaching the terminal.
TEST(EscapeControls, KeepsTextAndEscapesWhatCouldForgeALine) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain name \u4f60\u597d caf\u00e9 \U0001F600", "plain name \u4f60\u597d caf\u00e9 \U0001F600"},
      {"a\nb\rc\td", R"(a\x0ab\x0dc\x09d)"},
      {"\x1b[2J\x7f", R"(\x1b[2J\x7f)"},
      {"back\\slash", R"(back\\slash)"},  // so that an escape in the text reads as text
      {"\u0085", R"(\u0085)"},              // C1 control
      {"\u2028\u2029", R"(\u2028\u2029)"},  // line and paragraph separators
      {"\u202e\u2066\u200f\u061c", R"(\u202e\u2066\u200f\u061c)"},  // reordering marks
      {"\xff", R"(\xff)"},                  // not UTF-8
      {"a\xC3", R"(a\xc3)"},                // cut short
      {"\xED\xA0\x80", R"(\xed\xa0\x80)"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
}

TEST(Duration, FormatsWithUnits) {
  const struct {
    Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {300s, "5m0s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {1h, "1h0m0s"},
      {30s, "30s"},
      {-2s, "-2s"},
      {1500ns, "1.5\xC2\xB5s"},
      {7ns, "7ns"},
      {Duration(3723004000000), "1h2m3.004s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, ParsesAndRejects) {
  const struct {
    std::string in;
    Duration want;
  } good[] = {
      {"0", 0s},          {"30s", 30s},       {"1m30s", 90s},      {"1.5h", 5400s},
      {"300ms", 300ms},   {"2us", 2us},       {"2\xC2\xB5s", 2us}, {"-2s", -2s},
      {"+5m", 5min},      {".5s", 500ms},     {"1h0m0s", 1h},      {"10ns", 10ns},
      {"2562047h47m16.854775807s", Duration::max()},
  };
  for (const auto& c : good) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (std::string bad : {"", "30", "s", "1x", "1.s.", "-", "3000000h", ".s", "1 s"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vl
