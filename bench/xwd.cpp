/*
 * Decodes an X window dump, from memory or from a file, into a frame. ParseXWD first settles the
 * header's byte order, then loads the header words into one array and checks them before it
 * computes an offset, so the pixel loop needs no bounds checks of its own. LoadXWD reads the file
 * whole, hands the bytes to ParseXWD and adds the path to its error.
 */
#include "xwd.h"

#include <array>
#include <bit>
#include <fstream>
#include <iterator>
#include <vector>

namespace vl::bench {

namespace {

// The fields of XWDFileHeader (X11/XWDFile.h), in file order, 32 bits each.
enum field : int {
  // The names end at index 19. Words 20 to 24 are loaded with the rest, but nothing below reads
  // them.
  headerSize, fileVersion, pixmapFormat, pixmapDepth, pixmapWidth, pixmapHeight,
  xOffset, byteOrder, bitmapUnit, bitmapBitOrder, bitmapPad, bitsPerPixel,
  bytesPerLine, visualClass, redMask, greenMask, blueMask, bitsPerRGB,
  colormapEntries, nColors, fieldCount = 25,
};
constexpr size_t headerBytes = fieldCount * 4;
constexpr uint32_t version7 = 7;
constexpr uint32_t zPixmap = 2;
constexpr uint32_t trueColor = 4;
constexpr uint32_t msbFirst = 1;
constexpr size_t colourBytes = 12;  // XWDColor: pixel, r, g, b, flags, pad
// Well past any screen, and small enough that the sizes below cannot overflow.
constexpr uint32_t maxSide = 32768;

// Each byte is widened before its shift: as an int, a byte of 0x80 or more moved up by 24 would
// reach the sign bit.
uint32_t load(const uint8_t* p, bool big) {
  return big ? static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                   static_cast<uint32_t>(p[2]) << 8 | p[3]
             : static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
                   static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// The shift that brings an 8-bit mask down to 0xff, or -1 for any other mask.
int shiftOf(uint32_t mask) {
  // countr_zero(0) is 32, and shifting a 32-bit value by 32 is undefined.
  if (mask == 0) return -1;
  const int s = std::countr_zero(mask);
  // 0xff00 has 8 trailing zeros and comes down to 0xff, so the answer is 8; 0xf800 comes down to
  // 0x1f and is refused.
  return (mask >> s) == 0xff ? s : -1;
}

}  // namespace

Result<tile::Frame> ParseXWD(std::span<const uint8_t> data) {
  if (data.size() < headerBytes) return Error("xwd: shorter than its header");
  std::array<uint32_t, fieldCount> h{};
  bool big = true;
  // The version word at byte 4 tells the byte order: 00 00 00 07 is 7 only when read big-endian,
  // 07 00 00 00 only when read little-endian.
  if (load(data.data() + 4, true) != version7) {
    if (load(data.data() + 4, false) != version7) return Error("xwd: not a version-7 X window dump");
    big = false;
  }
  for (int i = 0; i < fieldCount; i++) h[i] = load(data.data() + 4 * i, big);

  if (h[pixmapFormat] != zPixmap) return Errorf("xwd: pixmap format {}, want ZPixmap", h[pixmapFormat]);
  if (h[pixmapDepth] != 24 || h[bitsPerPixel] != 32) {
    return Errorf("xwd: depth {} at {} bits per pixel, want 24 at 32", h[pixmapDepth], h[bitsPerPixel]);
  }
  if (h[visualClass] != trueColor) return Errorf("xwd: visual class {}, want TrueColor", h[visualClass]);
  const int rs = shiftOf(h[redMask]), gs = shiftOf(h[greenMask]), bs = shiftOf(h[blueMask]);
  if (rs < 0 || gs < 0 || bs < 0) return Error("xwd: colour masks are not 8 bits each");
  const uint32_t w = h[pixmapWidth], ht = h[pixmapHeight];
  if (w == 0 || ht == 0 || w > maxSide || ht > maxSide) return Errorf("xwd: size {}x{}", w, ht);
  // The lower bound also keeps the stride at 4 or more, so the division by it below cannot be by
  // zero.
  if (h[bytesPerLine] < w * 4 || h[bytesPerLine] > maxSide * 8) {
    return Errorf("xwd: {} bytes per line for {} pixels", h[bytesPerLine], w);
  }
  if (h[headerSize] < headerBytes || h[headerSize] > data.size()) return Error("xwd: bad header size");
  if (h[nColors] > 65536) return Error("xwd: too many colour entries");
  // The window name follows the fixed header, then the colour table, then pixels.
  const size_t pixAt = h[headerSize] + static_cast<size_t>(h[nColors]) * colourBytes;
  const size_t stride = h[bytesPerLine];
  // Comparing first keeps the subtraction from wrapping. The division counts whole rows: 319 bytes
  // at a stride of 40 hold 7, too few for a height of 8.
  if (pixAt > data.size() || (data.size() - pixAt) / stride < ht) return Error("xwd: truncated pixels");

  tile::Frame f(static_cast<int>(w), static_cast<int>(ht));
  // The pixels' byte order is a header field of its own and may differ from the order of the
  // header.
  const bool pixBig = h[byteOrder] == msbFirst;
  for (uint32_t y = 0; y < ht; y++) {
    const uint8_t* src = data.data() + pixAt + y * stride;
    uint8_t* dst = f.Pix.data() + static_cast<size_t>(y) * f.Stride();
    for (uint32_t x = 0; x < w; x++, src += 4, dst += 4) {
      const uint32_t v = load(src, pixBig);
      // The cast keeps the low 8 bits, so no mask is needed: 0xab123456 shifted by 16 gives 0x12,
      // and the unused top byte falls away.
      dst[0] = static_cast<uint8_t>(v >> bs);
      dst[1] = static_cast<uint8_t>(v >> gs);
      dst[2] = static_cast<uint8_t>(v >> rs);
      dst[3] = 255;
    }
  }
  return f;
}

Result<tile::Frame> LoadXWD(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("xwd: cannot open {}", path);
  // The parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Errorf("xwd: cannot read {}", path);
  Result<tile::Frame> f = ParseXWD(data);
  if (!f) return Wrap(f.error(), path);
  return f;
}

}  // namespace vl::bench
