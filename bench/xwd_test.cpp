/*
 * Checks the parser against dumps built in memory, so no sample files are needed. dump lays out a
 * valid file in the chosen byte orders, and expectPicture works out each pixel again from its
 * coordinates. The refusal test starts from such dumps and spoils one thing at a time.
 */
#include "xwd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vl::bench {
namespace {

// The shift runs 24, 16, 8, 0 for big-endian and 0, 8, 16, 24 otherwise, so 7 is stored as 00 00
// 00 07 or 07 00 00 00.
void put(std::vector<uint8_t>& out, uint32_t v, bool big) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
}

// A dump as xwd writes one: header, window name, colour table, then rows padded
// to bytesPerLine; pixel (x, y) is R = x, G = y, B = x + y.
std::vector<uint8_t> dump(int w, int h, bool headerBig, bool pixBig, uint32_t depth = 24,
                          uint32_t format = 2) {
  const std::string name = "root";
  // The closing zero counts, which makes the header size 105 and leaves the pixels at an offset
  // that is not a multiple of 4.
  const uint32_t nameBytes = static_cast<uint32_t>(name.size()) + 1;
  // The 8 spare bytes make the stride differ from the width, so a reader that stepped by width
  // alone would drift with each row.
  const uint32_t bytesPerLine = static_cast<uint32_t>(w) * 4 + 8;
  const uint32_t colours = 2;
  // The order is that of the parser's field enum. The 256 and the colour count next to it differ,
  // so mixing them up would move the pixels.
  const uint32_t fields[25] = {100 + nameBytes, 7, format, depth, static_cast<uint32_t>(w),
                               static_cast<uint32_t>(h), 0, pixBig ? 1u : 0u, 32, pixBig ? 1u : 0u,
                               32, 32, bytesPerLine, 4, 0xff0000, 0xff00, 0xff, 8, 256, colours,
                               static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0, 0, 0};
  std::vector<uint8_t> out;
  for (uint32_t v : fields) put(out, v, headerBig);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  out.resize(out.size() + colours * 12, 0xee);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const uint32_t r = static_cast<uint32_t>(x) & 0xff, g = static_cast<uint32_t>(y) & 0xff;
      const uint32_t b = static_cast<uint32_t>(x + y) & 0xff;
      put(out, 0xab000000u | r << 16 | g << 8 | b, pixBig);  // the unused byte is not alpha
    }
    out.resize(out.size() + 8, 0x55);
  }
  return out;
}

// An ASSERT that fails leaves only this helper, not the test that called it.
void expectPicture(const tile::Frame& f, int w, int h) {
  ASSERT_EQ(f.W, w);
  ASSERT_EQ(f.H, h);
  ASSERT_TRUE(f.Valid());
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const uint8_t* p = f.Pix.data() + (static_cast<size_t>(y) * w + x) * 4;
      ASSERT_EQ(p[0], static_cast<uint8_t>(x + y)) << x << "," << y;
      ASSERT_EQ(p[1], static_cast<uint8_t>(y)) << x << "," << y;
      ASSERT_EQ(p[2], static_cast<uint8_t>(x)) << x << "," << y;
      ASSERT_EQ(p[3], 255) << x << "," << y;
    }
  }
}

TEST(XWD, EveryByteOrder) {
  for (bool headerBig : {true, false}) {
    for (bool pixBig : {true, false}) {
      SCOPED_TRACE(testing::Message() << "header big " << headerBig << ", pixels big " << pixBig);
      // Width and height differ so that swapping them would show.
      Result<tile::Frame> f = ParseXWD(dump(70, 9, headerBig, pixBig));
      ASSERT_TRUE(f.ok()) << f.error().message();
      expectPicture(*f, 70, 9);
    }
  }
}

TEST(XWD, RefusesWhatItCannotRead) {
  EXPECT_FALSE(ParseXWD(dump(8, 8, true, false, 16)).ok());     // not depth 24
  EXPECT_FALSE(ParseXWD(dump(8, 8, true, false, 24, 1)).ok());  // XYPixmap
  std::vector<uint8_t> d = dump(8, 8, true, false);
  // The lost byte is padding, not a pixel; the dump is still refused because rows are counted in
  // whole strides.
  d.resize(d.size() - 1);
  EXPECT_FALSE(ParseXWD(d).ok());  // a row short
  d.resize(50);
  EXPECT_FALSE(ParseXWD(d).ok());  // not even a header
  d = dump(8, 8, true, false);
  // Byte 7 is the low byte of the big-endian version, which now reads 6, or 0x06000000 the other
  // way round.
  d[7] = 6;  // another file version
  EXPECT_FALSE(ParseXWD(d).ok());
  d = dump(8, 8, true, false);
  // With both bytes set the header size reads 0xffff, or 65535, in a file of 449 bytes.
  d[3] = 0xff;  // header longer than the file
  d[2] = 0xff;
  EXPECT_FALSE(ParseXWD(d).ok());
}

}  // namespace
}  // namespace vl::bench
