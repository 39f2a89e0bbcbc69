/*
 * Checks how text is broken into rows, how those rows are drawn and which scale a window gets,
 * through the three functions of the header. The row tests compare lists of strings. The image
 * tests read pixels back with one helper, so they also depend on the byte order and on the three
 * colours the renderer uses. Instead of stored pictures, magnification and centring are compared
 * with simpler renderings of the same text, and expected sizes come from CellW and CellH, so a
 * glyph can be redrawn without touching the expectations.
 */
#include "glyphs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>

namespace vl::viewcli {
namespace {

using ::testing::ElementsAreArray;

using pixel = std::array<uint8_t, 4>;
// Black and Clear differ only in alpha, so a comparison has to take in all four bytes to tell
// outline from background.
constexpr pixel White = {255, 255, 255, 255}, Black = {0, 0, 0, 255}, Clear = {0, 0, 0, 0};

// Does no range check: x and y must lie inside the image, and an empty image has no pixel to ask
// for.
pixel at(const textImage& img, int x, int y) {
  const uint8_t* p = &img.bgra[(static_cast<size_t>(y) * img.w + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

bool anyWhite(const textImage& img) {
  for (int y = 0; y < img.h; y++) {
    for (int x = 0; x < img.w; x++) {
      if (at(img, x, y) == White) return true;
    }
  }
  return false;
}

// The space gives the size of a one-character image, 7 by 11, and is the one printable character
// that must light nothing.
TEST(Glyphs, EveryPrintableCharacterIsDrawnAndDistinct) {
  const textImage space = renderText(" ", 1, 100);
  ASSERT_EQ(space.w, CellW + 1);
  ASSERT_EQ(space.h, CellH + 1);
  EXPECT_FALSE(anyWhite(space));
  std::map<std::string, char> seen;
  // '~' is 126, so c stops at 127, which even a signed char holds.
  for (char c = '!'; c <= '~'; c++) {
    SCOPED_TRACE(c);
    const textImage img = renderText(std::string(1, c), 1, 100);
    ASSERT_EQ(img.w, space.w);
    ASSERT_EQ(img.h, space.h);
    EXPECT_TRUE(anyWhite(img));
    // The key is the whole image as bytes. When two characters look the same, emplace leaves the
    // first in place and the iterator names it in the failure message.
    auto [it, fresh] = seen.emplace(std::string(img.bgra.begin(), img.bgra.end()), c);
    EXPECT_TRUE(fresh) << "looks like " << it->second;
  }
}

// Two cases traced: "reconnecting at 14:03:21" in 16 columns looks back from index 16 to the space
// at 15, giving a row of 15 characters. "   abcd" in 2 first finds a stretch of spaces only, which
// adds no row, then skips the third space and cuts the word at "ab".
TEST(TextRows, WrapsAtSpacesAndNewlines) {
  struct {
    const char* text;
    int columns;
    std::vector<std::string> want;
  } cases[] = {
      {"", 10, {}},
      {"fits", 4, {"fits"}},
      {"reconnecting at 14:03:21", 16, {"reconnecting at", "14:03:21"}},
      {"disconnected: wrong pairing code - F5 reconnects", 20,
       {"disconnected: wrong", "pairing code - F5", "reconnects"}},
      {"abc def", 3, {"abc", "def"}},         // the space right after a full row
      {"abc    def", 5, {"abc", "def"}},      // every space at the break goes
      {"  indented", 20, {"  indented"}},     // spaces that do not break stay
      {"   abcd", 2, {"ab", "cd"}},           // and no row is only spaces
      {"abcdefgh", 3, {"abc", "def", "gh"}},  // a word longer than a row
      {"ab cdefgh ij", 4, {"ab", "cdef", "gh", "ij"}},
      {"a\nb", 10, {"a", "b"}},
      {"a\n\nb", 10, {"a", "", "b"}},
      {"a\n", 10, {"a", ""}},
      {"one two\nthree", 5, {"one", "two", "three"}},
      {"ab c", 0, {"a", "b", "c"}},  // too narrow for a character: one a row
      {"ab c", -7, {"a", "b", "c"}},
      {"\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9", 3, {"???", "?"}},  // characters, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" in " << c.columns);
    EXPECT_THAT(textRows(c.text, c.columns), ElementsAreArray(c.want));
  }
}

// Whatever the width, a text whose words all fit is cut only at its spaces, every
// row within the width.
TEST(TextRows, WordsThatFitAreNeverCut) {
  const std::string text = "the host refused this viewer: it is not paired and the code was wrong";
  // Starts at 7 because the longest words, "refused" and "viewer:", have 7 characters; one column
  // less would force a cut. The text has 69 characters, so the last widths cover the single row
  // too.
  for (int columns = 7; columns <= 80; columns++) {
    SCOPED_TRACE(columns);
    std::string joined;
    for (const std::string& r : textRows(text, columns)) {
      EXPECT_LE(r.size(), static_cast<size_t>(columns)) << r;
      // The words are one space apart, so putting one space back at each break restores the text.
      // A word cut in two would gain a space and a lost character would be missing.
      joined += (joined.empty() ? "" : " ") + r;
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(TextRows, AnythingButPrintableAsciiIsOneQuestionMark) {
  using namespace std::string_view_literals;
  struct {
    const char* name;
    // A string_view, since a const char* would end at the NUL of the "a\0b" case. In the cases
    // with a separate "A", the literal is split because a hex escape would otherwise take the A as
    // another digit.
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"two bytes", "caf\xC3\xA9", {"caf?"}},
      {"three bytes", "\xE6\x97\xA5\xE6\x9C\xAC" "A", {"??A"}},
      {"four bytes", "\xF0\x9F\x98\x80", {"?"}},
      {"the highest code point", "\xF4\x8F\xBF\xBF", {"?"}},
      {"a C1 control", "\xC2\x85", {"?"}},
      {"lone lead byte", "\xC3", {"?"}},
      {"cut short", "\xE2\x82" "A", {"??A"}},
      {"lone continuation bytes", "\x80\xBF", {"??"}},
      {"overlong", "\xC0\xAF", {"??"}},
      {"overlong three bytes", "\xE0\x80\xAF", {"???"}},
      {"surrogate", "\xED\xA0\x80", {"???"}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {"????"}},
      {"never in UTF-8", "\xFF\xFE", {"??"}},
      {"tab", "a\tb", {"a?b"}},
      {"carriage return", "a\r\nb", {"a?", "b"}},
      {"nul", "a\0b"sv, {"a?b"}},
      {"delete", "\x7F", {"?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten columns exceed every expected row, so only '\n' breaks a row here.
    EXPECT_THAT(textRows(c.text, 10), ElementsAreArray(c.want));
  }
}

// At scale 1, a width of 19 gives (19 - 1) / 6 = 3 columns, so "abc def" takes two rows. A width
// of 18 gives 17 / 6 = 2, hence "ab", "c", "de", "f": 13 wide and 41 high. "\n\n" makes three
// empty rows, and with no character in them the image is 0 by 0.
TEST(RenderText, Size) {
  const int w1 = CellW + 1, h1 = CellH + 1;  // one character at scale 1
  struct {
    const char* text;
    int scale, maxWidth;
    int w, h;
  } cases[] = {
      {"", 2, 500, 0, 0},
      {"\n\n", 2, 500, 0, 0},
      {"a", 1, 500, w1, h1},
      {"abc", 1, 500, 3 * CellW + 1, h1},
      {"abc\nd", 1, 500, 3 * CellW + 1, 2 * CellH + 1},
      {"a", 3, 500, 3 * w1, 3 * h1},
      {"a", 0, 500, w1, h1},
      {"a", -2, 500, w1, h1},
      {"abc def", 1, 3 * CellW + 1, 3 * CellW + 1, 2 * CellH + 1},  // just fits
      {"abc def", 1, 3 * CellW, 2 * CellW + 1, 4 * CellH + 1},      // a pixel short
      {"abc def", 2, 2 * (3 * CellW + 1), 2 * (3 * CellW + 1), 2 * (2 * CellH + 1)},
      {"abc", 2, 1, 2 * w1, 2 * (3 * CellH + 1)},  // too narrow: one a row
      {"abc", 1, 0, w1, 3 * CellH + 1},
      {"abc", 1, -1, w1, 3 * CellH + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" x" << c.scale << " in " << c.maxWidth);
    const textImage img = renderText(c.text, c.scale, c.maxWidth);
    EXPECT_EQ(img.w, c.w);
    EXPECT_EQ(img.h, c.h);
    EXPECT_EQ(img.bgra.size(), static_cast<size_t>(img.w) * img.h * 4);
  }
}

TEST(RenderText, StaysWithinMaxWidth) {
  const std::string text = "disconnected: wrong pairing code - F5 reconnects";
  for (int scale = 1; scale <= 3; scale++) {
    // Below the width of one character the image is wider than maxWidth, since a row holds at
    // least one.
    for (int maxWidth = (CellW + 1) * scale; maxWidth <= 400; maxWidth++) {
      const textImage img = renderText(text, scale, maxWidth);
      ASSERT_LE(img.w, maxWidth) << "x" << scale;
      ASSERT_GT(img.w, 0);
    }
  }
}

// A larger scale draws the same picture with every pixel a square of scale by scale.
TEST(RenderText, ScaleMagnifiesEveryPixel) {
  const std::string text = "reconnecting at 14:03:21\nF5 {now} | q_p";
  const textImage one = renderText(text, 1, 1000);
  for (int scale : {2, 3, 5}) {
    SCOPED_TRACE(scale);
    // The limit grows with the scale so that both images get the same number of columns and wrap
    // alike.
    const textImage big = renderText(text, scale, 1000 * scale);
    ASSERT_EQ(big.w, one.w * scale);
    ASSERT_EQ(big.h, one.h * scale);
    for (int y = 0; y < big.h; y++) {
      for (int x = 0; x < big.w; x++) {
        ASSERT_EQ(at(big, x, y), at(one, x / scale, y / scale)) << x << "," << y;
      }
    }
  }
}

// Each pixel is white, black or clear; around every white pixel, scale pixels out,
// there is nothing clear (and no edge of the image), and every black pixel is that
// close to a white one: the outline is exactly scale wide.
TEST(RenderText, OutlineSurroundsTheText) {
  const char* texts[] = {"Wj|@", "disconnected: wrong pairing code\n- F5 reconnects", "i.,;'`"};
  for (const char* text : texts) {
    for (int scale : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << '"' << text << "\" x" << scale);
      const textImage img = renderText(text, scale, 1000);
      ASSERT_GT(img.w, 0);
      // Skips positions outside the image, so the edge never counts as clear; that is why white
      // pixels have their distance to the edge checked separately.
      auto near = [&](int x, int y, const pixel& want) {
        for (int dy = -scale; dy <= scale; dy++) {
          for (int dx = -scale; dx <= scale; dx++) {
            const int nx = x + dx, ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < img.w && ny < img.h && at(img, nx, ny) == want) return true;
          }
        }
        return false;
      };
      for (int y = 0; y < img.h; y++) {
        for (int x = 0; x < img.w; x++) {
          const pixel p = at(img, x, y);
          if (p == White) {
            ASSERT_TRUE(x >= scale && y >= scale && x + scale < img.w && y + scale < img.h) << x << "," << y;
            ASSERT_FALSE(near(x, y, Clear)) << x << "," << y;
          } else if (p == Black) {
            ASSERT_TRUE(near(x, y, White)) << x << "," << y;
          } else {
            ASSERT_EQ(p, Clear) << x << "," << y;
          }
        }
      }
    }
  }
}

// A shorter row sits in the middle: the second row of "abc\nd" is "d" drawn alone
// with the width of two characters clear on either side.
TEST(RenderText, RowsAreCentred) {
  const textImage both = renderText("abc\nd", 1, 1000);
  const textImage top = renderText("abc", 1, 1000);
  const textImage d = renderText("d", 1, 1000);
  ASSERT_EQ(both.w, top.w);
  ASSERT_EQ(both.h, top.h + CellH);
  // (19 - 7) / 2 = 6, exactly one cell.
  const int offset = (top.w - d.w) / 2;
  ASSERT_EQ(offset, CellW);
  for (int y = 0; y < both.h; y++) {
    for (int x = 0; x < both.w; x++) {
      pixel want = Clear;
      if (y < top.h) want = at(top, x, y);
      const int dx = x - offset, dy = y - CellH;
      // The two rows share the pixel line y = 10, the bottom margin of "abc" and the top margin of
      // "d". The outline of "d" lies there, so its pixels win wherever they are not clear.
      if (dy >= 0 && dx >= 0 && dx < d.w && at(d, dx, dy) != Clear) want = at(d, dx, dy);
      ASSERT_EQ(at(both, x, y), want) << x << "," << y;
    }
  }
}

// The sizes sit on the limits: a window too small in either direction gets 1, however large the
// other is, and 1600 is the last width that gets 2.
TEST(TextScale, GrowsWithTheWindow) {
  struct {
    int w, h, want;
  } cases[] = {
      {320, 240, 1}, {399, 800, 1}, {1920, 200, 1}, {400, 300, 2},
      {1024, 768, 2}, {1600, 900, 2}, {1920, 1080, 3}, {3840, 2160, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textScale(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace vl::viewcli
