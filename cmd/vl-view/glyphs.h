// Text the window writes over its picture (why the session ended, when it dials
// again), drawn with a small bitmap font of its own since SDL draws no text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl::viewcli {

// At scale 1 a character takes a cell of CellW by CellH pixels: its glyph and the
// gap to the next character or line. The text has a margin of one pixel all round,
// which the outline of the outermost glyphs fills.
constexpr int CellW = 6, CellH = 10;

// Pixels as bytes B, G, R, A (SDL_PIXELFORMAT_BGRA32), w*4 bytes a row, no padding.
struct textImage {
  int w = 0, h = 0;
  std::vector<uint8_t> bgra;
};

// The rows the text is drawn in, each at most columns characters (at least one):
// '\n' starts a new row; a row too long breaks at its last space that keeps it
// within columns, the spaces at the break dropped, and a word longer than a row
// breaks where the row is full. Only printable ASCII is drawn: every other code
// point, and every byte that is not part of well-formed UTF-8, is one '?'.
std::vector<std::string> textRows(std::string_view utf8, int columns);

// The text in white, outlined in black scale pixels wide so it reads over any
// picture, transparent around it; scale pixels to a font pixel (below 1 taken as
// 1, above 16 as 16). Rows (textRows) are as many characters as fit into maxWidth
// pixels, at least one, and centred. Nothing to draw gives a 0 by 0 image.
textImage renderText(std::string_view utf8, int scale, int maxWidth);

// The scale that reads well in a window of that size without covering much of it.
int textScale(int windowW, int windowH);

}  // namespace vl::viewcli
