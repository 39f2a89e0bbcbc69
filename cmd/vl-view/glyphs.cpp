#include "glyphs.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace vl::viewcli {

namespace {

constexpr int GlyphW = 5, GlyphH = 9;  // rows 7 and 8 hold the descenders
constexpr int First = ' ', Last = '~';
constexpr int PerBlock = 12;

// The font as it looks: a block of GlyphH rows for every PerBlock characters from
// the space on, '#' for a lit pixel. pack turns it into a byte per glyph row when
// the program is compiled.
constexpr const char* sheet[] = {
    //       !     "     #     $     %     &     '     (     )     *     +
    "..... ..#.. .#.#. .#.#. ..#.. ##... .##.. ..#.. ...#. .#... ..... .....",
    "..... ..#.. .#.#. .#.#. .#### ##..# #..#. ..#.. ..#.. ..#.. ..#.. ..#..",
    "..... ..#.. .#.#. ##### #.#.. ...#. #.#.. .#... .#... ...#. #.#.# ..#..",
    "..... ..#.. ..... .#.#. .###. ..#.. .#... ..... .#... ...#. .###. #####",
    "..... ..#.. ..... ##### ..#.# .#... #.#.# ..... .#... ...#. #.#.# ..#..",
    "..... ..... ..... .#.#. ####. #..## #..#. ..... ..#.. ..#.. ..#.. ..#..",
    "..... ..#.. ..... .#.#. ..#.. ...## .##.# ..... ...#. .#... ..... .....",
    "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    // ,     -     .     /     0     1     2     3     4     5     6     7
    "..... ..... ..... ....# .###. ..#.. .###. ##### ...#. ##### ..##. #####",
    "..... ..... ..... ....# #...# .##.. #...# ...#. ..##. #.... .#... ....#",
    "..... ..... ..... ...#. #..## ..#.. ....# ..#.. .#.#. ####. #.... ...#.",
    "..... .###. ..... ..#.. #.#.# ..#.. ...#. ...#. #..#. ....# ####. ..#..",
    "..... ..... ..... .#... ##..# ..#.. ..#.. ....# ##### ....# #...# .#...",
    ".##.. ..... .##.. #.... #...# ..#.. .#... #...# ...#. #...# #...# .#...",
    ".##.. ..... .##.. #.... .###. .###. ##### .###. ...#. .###. .###. .#...",
    "..#.. ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    ".#... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    // 8     9     :     ;     <     =     >     ?     @     A     B     C
    ".###. .###. ..... ..... ...#. ..... .#... .###. .###. .###. ####. .###.",
    "#...# #...# .##.. .##.. ..#.. ..... ..#.. #...# #...# #...# #...# #...#",
    "#...# #...# .##.. .##.. .#... ##### ...#. ....# #.### #...# #...# #....",
    ".###. .#### ..... ..... #.... ..... ....# ...#. #.#.# ##### ####. #....",
    "#...# ....# .##.. .##.. .#... ##### ...#. ..#.. #.### #...# #...# #....",
    "#...# ...#. .##.. .##.. ..#.. ..... ..#.. ..... #.... #...# #...# #...#",
    ".###. .##.. ..... ..#.. ...#. ..... .#... ..#.. .###. #...# ####. .###.",
    "..... ..... ..... .#... ..... ..... ..... ..... ..... ..... ..... .....",
    "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    // D     E     F     G     H     I     J     K     L     M     N     O
    "###.. ##### ##### .###. #...# .###. ..### #...# #.... #...# #...# .###.",
    "#..#. #.... #.... #...# #...# ..#.. ...#. #..#. #.... ##.## #...# #...#",
    "#...# #.... #.... #.... #...# ..#.. ...#. #.#.. #.... #.#.# ##..# #...#",
    "#...# ####. ####. #.### ##### ..#.. ...#. ##... #.... #.#.# #.#.# #...#",
    "#...# #.... #.... #...# #...# ..#.. ...#. #.#.. #.... #...# #..## #...#",
    "#..#. #.... #.... #...# #...# ..#.. #..#. #..#. #.... #...# #...# #...#",
    "###.. ##### #.... .#### #...# .###. .##.. #...# ##### #...# #...# .###.",
    "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    // P     Q     R     S     T     U     V     W     X     Y     Z     [
    "####. .###. ####. .#### ##### #...# #...# #...# #...# #...# ##### .###.",
    "#...# #...# #...# #.... ..#.. #...# #...# #...# #...# #...# ....# .#...",
    "#...# #...# #...# #.... ..#.. #...# #...# #...# .#.#. .#.#. ...#. .#...",
    "####. #...# ####. .###. ..#.. #...# #...# #.#.# ..#.. ..#.. ..#.. .#...",
    "#.... #.#.# #.#.. ....# ..#.. #...# #...# #.#.# .#.#. ..#.. .#... .#...",
    "#.... #..#. #..#. ....# ..#.. #...# .#.#. #.#.# #...# ..#.. #.... .#...",
    "#.... .##.# #...# ####. ..#.. .###. ..#.. .#.#. #...# ..#.. ##### .###.",
    "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
    // \     ]     ^     _     `     a     b     c     d     e     f     g
    "#.... .###. ..#.. ..... .#... ..... #.... ..... ....# ..... ..##. .....",
    "#.... ...#. .#.#. ..... ..#.. ..... #.... ..... ....# ..... .#..# .....",
    ".#... ...#. #...# ..... ...#. .###. #.##. .###. .##.# .###. .#... .####",
    "..#.. ...#. ..... ..... ..... ....# ##..# #.... #..## #...# ###.. #...#",
    "...#. ...#. ..... ..... ..... .#### #...# #.... #...# ##### .#... #...#",
    "....# ...#. ..... ..... ..... #...# #...# #...# #...# #.... .#... #...#",
    "....# .###. ..... ..... ..... .#### ####. .###. .#### .###. .#... .####",
    "..... ..... ..... ##### ..... ..... ..... ..... ..... ..... ..... ....#",
    "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .###.",
    // h     i     j     k     l     m     n     o     p     q     r     s
    "#.... ..#.. ...#. #.... .##.. ..... ..... ..... ..... ..... ..... .....",
    "#.... ..... ..... #.... ..#.. ..... ..... ..... ..... ..... ..... .....",
    "#.##. .##.. ..##. #..#. ..#.. ##.#. #.##. .###. ####. .#### #.##. .####",
    "##..# ..#.. ...#. #.#.. ..#.. #.#.# ##..# #...# #...# #...# ##..# #....",
    "#...# ..#.. ...#. ##... ..#.. #.#.# #...# #...# #...# #...# #.... .###.",
    "#...# ..#.. ...#. #.#.. ..#.. #.#.# #...# #...# #...# #...# #.... ....#",
    "#...# .###. ...#. #..#. .###. #.#.# #...# .###. ####. .#### #.... ####.",
    "..... ..... #..#. ..... ..... ..... ..... ..... #.... ....# ..... .....",
    "..... ..... .##.. ..... ..... ..... ..... ..... #.... ....# ..... .....",
    // t     u     v     w     x     y     z     {     |     }     ~
    ".#... ..... ..... ..... ..... ..... ..... ...## ..#.. ##... .....",
    ".#... ..... ..... ..... ..... ..... ..... ..#.. ..#.. ..#.. .....",
    "###.. #...# #...# #...# #...# #...# ##### ..#.. ..#.. ..#.. .#...",
    ".#... #...# #...# #...# .#.#. #...# ...#. .#... ..#.. ...#. #.#.#",
    ".#... #...# #...# #.#.# ..#.. #...# ..#.. ..#.. ..#.. ..#.. ...#.",
    ".#..# #..## .#.#. #.#.# .#.#. #...# .#... ..#.. ..#.. ..#.. .....",
    "..##. .##.# ..#.. .#.#. #...# .#### ##### ...## ..#.. ##... .....",
    "..... ..... ..... ..... ..... ....# ..... ..... ..#.. ..... .....",
    "..... ..... ..... ..... ..... .###. ..... ..... ..#.. ..... .....",
};

constexpr int Glyphs = Last - First + 1;
using glyph = std::array<uint8_t, GlyphH>;  // a row a byte, bit 4 the leftmost column

// A sheet whose rows do not line up stops the build (the throw is not a constant).
constexpr std::array<glyph, Glyphs> pack() {
  constexpr int blocks = (Glyphs + PerBlock - 1) / PerBlock;
  static_assert(std::size(sheet) == blocks * GlyphH);
  std::array<glyph, Glyphs> font{};
  for (int line = 0; line < blocks * GlyphH; line++) {
    const int block = line / GlyphH, row = line % GlyphH;
    const int n = std::min(PerBlock, Glyphs - block * PerBlock);
    const std::string_view s = sheet[line];
    if (static_cast<int>(s.size()) != n * (GlyphW + 1) - 1) throw "a sheet row of the wrong length";
    for (int g = 0; g < n; g++) {
      uint8_t bits = 0;
      for (int x = 0; x < GlyphW; x++) {
        const char c = s[g * (GlyphW + 1) + x];
        if (c != '#' && c != '.') throw "a sheet pixel neither '#' nor '.'";
        bits = static_cast<uint8_t>(bits << 1 | (c == '#'));
      }
      font[block * PerBlock + g][row] = bits;
    }
  }
  return font;
}

constexpr std::array<glyph, Glyphs> font = pack();

// Breaks one line of the text into rows of at most cap characters.
void wrap(const std::string& line, size_t cap, std::vector<std::string>& rows) {
  size_t pos = 0;
  for (bool first = true;; first = false) {
    if (!first) {
      while (pos < line.size() && line[pos] == ' ') pos++;
      if (pos == line.size()) return;
    }
    if (line.size() - pos <= cap) {
      rows.push_back(line.substr(pos));
      return;
    }
    // The last space that the row can end at (a space right after a full row
    // counts); none: the word is longer than a row and breaks where it is full.
    size_t brk = pos + cap;
    while (brk > pos && line[brk] != ' ') brk--;
    if (brk == pos) brk = pos + cap;
    size_t end = brk;
    while (end > pos && line[end - 1] == ' ') end--;
    // A row of nothing but the spaces a line began with is not worth a row.
    if (end > pos) rows.push_back(line.substr(pos, end - pos));
    pos = brk;
  }
}

}  // namespace

std::vector<std::string> textRows(std::string_view utf8, int columns) {
  const size_t cap = static_cast<size_t>(std::max(columns, 1));
  std::vector<std::string> rows;
  if (utf8.empty()) return rows;
  std::string line;
  for (size_t i = 0; i <= utf8.size();) {
    if (i == utf8.size() || utf8[i] == '\n') {
      wrap(line, cap, rows);
      line.clear();
      i++;
      continue;
    }
    // A byte that starts no well-formed sequence is a character of its own.
    char32_t cp = 0;
    const size_t n = DecodeUTF8(utf8, i, cp);
    line += (cp >= First && cp <= Last && n == 1) ? static_cast<char>(cp) : '?';
    i += std::max<size_t>(n, 1);
  }
  return rows;
}

textImage renderText(std::string_view utf8, int scale, int maxWidth) {
  scale = std::clamp(scale, 1, 16);
  // A row of n characters is n*CellW+1 font pixels wide: the margins, less the gap
  // after the last character.
  const std::vector<std::string> rows = textRows(utf8, (maxWidth / scale - 1) / CellW);
  size_t widest = 0;
  for (const std::string& r : rows) widest = std::max(widest, r.size());
  if (widest == 0) return {};

  // The text in font pixels first, where the outline is one pixel wide: 0 clear,
  // 1 lit, 2 outline.
  const int w = static_cast<int>(widest) * CellW + 1;
  const int h = static_cast<int>(rows.size()) * CellH + 1;
  std::vector<uint8_t> ink(static_cast<size_t>(w) * h);
  for (size_t r = 0; r < rows.size(); r++) {
    const int top = 1 + static_cast<int>(r) * CellH;
    int left = 1 + static_cast<int>(widest - rows[r].size()) * CellW / 2;
    for (char c : rows[r]) {
      const glyph& g = font[static_cast<uint8_t>(c) - First];
      for (int y = 0; y < GlyphH; y++) {
        for (int x = 0; x < GlyphW; x++) {
          if (g[y] >> (GlyphW - 1 - x) & 1) ink[static_cast<size_t>(top + y) * w + left + x] = 1;
        }
      }
      left += CellW;
    }
  }
  // The margin keeps every lit pixel's neighbours inside.
  for (int y = 1; y < h - 1; y++) {
    for (int x = 1; x < w - 1; x++) {
      if (ink[static_cast<size_t>(y) * w + x] != 1) continue;
      for (int dy = -1; dy <= 1; dy++) {
        for (int dx = -1; dx <= 1; dx++) {
          uint8_t& n = ink[static_cast<size_t>(y + dy) * w + x + dx];
          if (n == 0) n = 2;
        }
      }
    }
  }

  constexpr uint8_t colours[3][4] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {0, 0, 0, 255}};
  textImage img;
  img.w = w * scale;
  img.h = h * scale;
  img.bgra.resize(static_cast<size_t>(img.w) * img.h * 4);
  uint8_t* p = img.bgra.data();
  for (int y = 0; y < img.h; y++) {
    const uint8_t* src = &ink[static_cast<size_t>(y / scale) * w];
    for (int x = 0; x < img.w; x++, p += 4) std::copy_n(colours[src[x / scale]], 4, p);
  }
  return img;
}

int textScale(int windowW, int windowH) {
  if (windowW < 400 || windowH < 300) return 1;
  if (windowW <= 1600) return 2;
  return 3;
}

}  // namespace vl::viewcli
