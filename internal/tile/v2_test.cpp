#include "tile/v2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "tile/frame_test_util.h"
#include "tile/v2_internal.h"

namespace vl::tile {
namespace {

using Bytes = std::vector<uint8_t>;


Bytes u16s(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) {
    b.push_back(static_cast<uint8_t>(x));
    b.push_back(static_cast<uint8_t>(x >> 8));
  }
  return b;
}

// Pictures a screen shows: painted by fn(x, y) as B,G,R,A.
Frame paint(int w, int h, const std::function<uint32_t(int, int)>& fn) {
  Frame f(w, h);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) setPixel(f, x, y, fn(x, y));
  }
  return f;
}

uint32_t textLike(int x, int y) {
  // Dark strokes on a light page, in lines 20 pixels apart, a little anti-aliasing;
  // each character cell 8 pixels wide has a shape of its own.
  const int line = y / 20, r = y % 20;
  if (r < 4 || r > 15) return 0xfff0f0f0;
  uint32_t h = static_cast<uint32_t>(x / 8) * 73856093u ^ static_cast<uint32_t>(line) * 19349663u ^
               static_cast<uint32_t>(r) * 83492791u ^ static_cast<uint32_t>(x % 8) * 2654435761u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  if ((h & 7) < 2) return 0xff303030;
  if ((h & 7) == 2) return 0xff909090;
  return 0xfff0f0f0;
}

uint32_t photoLike(int x, int y) {
  const uint32_t n = static_cast<uint32_t>((x * 2654435761u) ^ (y * 2246822519u));
  const int noise = static_cast<int>((n >> 13) & 7);
  return 0xff000000u | static_cast<uint32_t>((x / 4 + noise) & 255) << 16 |
         static_cast<uint32_t>((y / 3 + noise) & 255) << 8 | static_cast<uint32_t>((x + y) / 6 & 255);
}

std::vector<int> allTiles(const Frame& f) {
  std::vector<int> v(static_cast<size_t>(f.Tiles()));
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<int>(i);
  return v;
}

Bytes encode(const Frame& f, const EncoderV2::Input& in, std::vector<int>* lossy = nullptr) {
  EncoderV2 e;
  Result<EncoderV2::Output> out = e.Encode(0, f, in);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
  if (!out.ok()) return {};
  if (lossy) lossy->assign(out->sentLossy.begin(), out->sentLossy.end());
  return Bytes(out->block.begin(), out->block.end());
}

double psnr(const Frame& a, const Frame& b) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.Pix.size(); i++) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a.Pix[i]) - b.Pix[i];
    se += d * d;
    n++;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

TEST(V2Transforms, PackAndPredictInvertExactly) {
  std::mt19937 rng(7);
  for (int colours : {2, 3, 4, 5, 16, 17, 256}) {
    for (auto [w, h] : {std::pair{64, 64}, {1, 1}, {3, 64}, {64, 5}, {13, 7}}) {
      std::vector<uint8_t> idx(static_cast<size_t>(w) * h);
      for (auto& i : idx) i = static_cast<uint8_t>(rng() % colours);
      uint32_t pal[256];
      for (int i = 0; i < 256; i++) pal[i] = rng();
      std::vector<uint8_t> packed(static_cast<size_t>(w) * h + 64), pix(static_cast<size_t>(w) * h * 4);
      packIndices(idx.data(), w, h, colours, packed.data());
      ASSERT_TRUE(unpackIndices(packed.data(), w, h, colours, pal, pix.data()));
      for (size_t i = 0; i < idx.size(); i++) ASSERT_EQ(loadPixel(pix.data() + 4 * i), pal[idx[i]]);
    }
  }
  for (bool alpha : {false, true}) {
    for (auto [w, h] : {std::pair{64, 64}, {1, 1}, {2, 9}, {64, 1}}) {
      std::vector<uint8_t> pix(static_cast<size_t>(w) * h * 4), planes(pix.size()), back(pix.size()), work(pix.size());
      for (size_t i = 0; i < pix.size(); i++) pix[i] = static_cast<uint8_t>(rng());
      if (!alpha) {
        for (size_t i = 3; i < pix.size(); i += 4) pix[i] = 200;
      }
      predictPlanes(pix.data(), w, h, alpha, planes.data());
      unpredictPlanes(planes.data(), w, h, alpha, 200, back.data(), work.data());
      ASSERT_EQ(back, pix) << w << "x" << h << " alpha " << alpha;
    }
  }
}

// Every lossless kind comes back byte for byte, over whole and edge tiles.
TEST(V2Codec, LosslessRoundTrip) {
  struct Case {
    const char* name;
    std::function<uint32_t(int, int)> fn;
    uint8_t kind;  // what a full tile of it should become
  };
  const Case cases[] = {
      {"solid", [](int, int) { return 0xff123456u; }, KindSolid},
      {"two colours", [](int x, int y) { return (x ^ y) & 4 ? 0xffffffffu : 0xff000000u; }, KindPacked},
      {"text", textLike, KindPacked},
      {"photo", photoLike, KindPredicted},
      {"varying alpha", [](int x, int y) { return static_cast<uint32_t>(x * 77 + y * 3) << 24 | photoLike(x, y) >> 8; },
       KindPredicted},
  };
  for (const Case& c : cases) {
    const Frame f = paint(150, 70, c.fn);  // 3 by 2 tiles, the last column and row narrow
    const std::vector<int> all = allTiles(f);
    const Bytes b = encode(f, {.exact = all});
    ASSERT_GT(b.size(), 9u) << c.name;
    EXPECT_EQ(b[4], c.kind) << c.name;
    DecoderV2 d;
    d.Reset(f.W, f.H);
    std::vector<Rect> rects;
    ASSERT_FALSE(d.Apply(b, rects)) << c.name;
    EXPECT_EQ(d.Picture().Pix, f.Pix) << c.name;
    EXPECT_EQ(rects.size(), all.size()) << c.name;
    EXPECT_EQ(d.LossyTiles(), 0u) << c.name;
  }
}

// Text costs a fraction of what version 1 spends on it.
TEST(V2Codec, TextIsDenserThanVersionOne) {
  const Frame f = paint(640, 128, textLike);
  const std::vector<int> all = allTiles(f);
  Result<std::vector<uint8_t>> v1 = Encode(f, all);
  ASSERT_TRUE(v1.ok());
  const Bytes v2 = encode(f, {.exact = all});
  EXPECT_LT(v2.size() * 2, v1->size()) << "v1 " << v1->size() << " v2 " << v2.size();
}

// Lossy tiles: photographs in motion go as JPEG rectangles, close to the picture;
// few-colour tiles and tiles with hard edges among them stay exact; exact pixels
// later clear the mark.
TEST(V2Codec, LossyRectanglesAndRefinement) {
  Frame f = paint(320, 200, photoLike);
  for (int y = 0; y < 64; y++) {
    for (int x = 0; x < 64; x++) setPixel(f, x, y, textLike(x, y));  // tile 0 is text
    setPixel(f, 64 + 20, y, 0xffffffff);                              // tile 1: a thin line
    setPixel(f, 64 + 40, y, 0xff000000);
  }
  const std::vector<int> all = allTiles(f);
  std::vector<int> sentLossy;
  const Bytes b = encode(f, {.lossy = all, .quality = 80}, &sentLossy);
  EXPECT_THAT(sentLossy, ::testing::Not(::testing::Contains(0)));
  EXPECT_THAT(sentLossy, ::testing::Not(::testing::Contains(1)));
  EXPECT_EQ(sentLossy.size(), all.size() - 2);
  DecoderV2 d;
  d.Reset(f.W, f.H);
  std::vector<Rect> rects;
  ASSERT_FALSE(d.Apply(b, rects));
  EXPECT_EQ(d.LossyTiles(), sentLossy.size());
  EXPECT_GT(psnr(d.Picture(), f), 30);
  EXPECT_EQ(tileBytes(d.Picture(), 0), tileBytes(f, 0));
  EXPECT_EQ(tileBytes(d.Picture(), 1), tileBytes(f, 1));
  EXPECT_LT(b.size(), f.Pix.size() / 8);

  ASSERT_FALSE(d.Apply(encode(f, {.exact = sentLossy}), rects));
  EXPECT_EQ(d.LossyTiles(), 0u);
  EXPECT_EQ(d.Picture().Pix, f.Pix);

  // A link too slow for them lets the hard-edged tiles go lossy as well.
  encode(f, {.lossy = all, .quality = 20, .hardEdgesLossy = true}, &sentLossy);
  EXPECT_THAT(sentLossy, ::testing::Contains(1));
  EXPECT_THAT(sentLossy, ::testing::Not(::testing::Contains(0)));
}

// Copies read the picture as it was before the update, whatever their order and
// whatever the update writes elsewhere; a copy's destination is lossy exactly
// when its source touched a lossy tile.
TEST(V2Codec, CopiesReadThePictureBeforeTheUpdate) {
  const Frame before = paint(128, 128, photoLike);  // 2 by 2 tiles
  DecoderV2 d;
  d.Reset(128, 128);
  std::vector<Rect> rects;
  ASSERT_FALSE(d.Apply(encode(before, {.exact = allTiles(before)}), rects));
  // Swap the two columns of tiles, and overwrite the source of the second copy's
  // source region with a solid record in the same update.
  Bytes up = record(0, 0, KindCopy, u16s({1, 2, 64, 0}));
  auto more = record(1, 0, KindCopy, u16s({1, 2, 0, 0}));
  up.insert(up.end(), more.begin(), more.end());
  more = record(1, 1, KindSolid, {1, 2, 3, 255});
  up.insert(up.end(), more.begin(), more.end());
  ASSERT_FALSE(d.Apply(up, rects));
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 128; x++) {
      uint32_t got;
      std::memcpy(&got, d.Picture().Pix.data() + (static_cast<size_t>(y) * 128 + x) * 4, 4);
      const uint32_t want = (x >= 64 && y >= 64) ? 0xff030201u : photoLike((x + 64) % 128, y);
      ASSERT_EQ(got, want) << x << "," << y;
    }
  }
}

TEST(V2Codec, CopyFromLossyIsLossy) {
  const Frame f = paint(256, 64, photoLike);
  DecoderV2 d;
  d.Reset(256, 64);
  std::vector<Rect> rects;
  std::vector<int> sent;
  const std::vector<int> first{0};
  ASSERT_FALSE(d.Apply(encode(f, {.lossy = first, .quality = 50}, &sent), rects));
  ASSERT_EQ(d.LossyTiles(), 1u);
  // Tile 2 from tile 0 (lossy), tile 3 from tile 1 (exact, zero-filled).
  Bytes up = record(2, 0, KindCopy, u16s({1, 1, 0, 0}));
  auto more = record(3, 0, KindCopy, u16s({1, 1, 64, 0}));
  up.insert(up.end(), more.begin(), more.end());
  ASSERT_FALSE(d.Apply(up, rects));
  EXPECT_EQ(d.LossyTiles(), 2u);
}

// Hostile updates fail with their reason and never write outside the picture.
TEST(V2Codec, RejectsBadRecords) {
  const Bytes solid = {1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes update;
    const Error* want;
  };
  const Case cases[] = {
      {"copy payload short", record(0, 0, KindCopy, u16s({1, 1, 0})), &ErrBadCopy},
      {"copy source outside", record(0, 0, KindCopy, u16s({1, 1, 100, 0})), &ErrBadCopy},
      {"copy rectangle outside", record(1, 0, KindCopy, u16s({2, 1, 0, 0})), &ErrBadRect},
      {"copy of no tiles", record(0, 0, KindCopy, u16s({0, 1, 0, 0})), &ErrBadRect},
      {"two copies into a tile",
       [] {
         Bytes b = record(0, 0, KindCopy, u16s({2, 1, 0, 0}));
         Bytes c = record(1, 0, KindCopy, u16s({1, 1, 0, 0}));
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       &ErrCopyOverlap},
      {"jpeg rectangle outside", record(0, 0, KindJPEG, u16s({1, 2})), &ErrBadRect},
      {"jpeg garbage", record(0, 0, KindJPEG, [] { Bytes b = u16s({1, 1}); b.resize(40, 7); return b; }()), &ErrBadJPEG},
      {"palette too short", record(0, 0, KindPacked, {3, 1, 2, 3}), &ErrBadPacked},
      {"palette deflate garbage", record(0, 0, KindPacked, {1, 0, 0, 0, 0, 1, 1, 1, 1, 0xff, 0xff, 0xff}), &ErrBadDeflate},
      {"colour flags", record(0, 0, KindPredicted, {2, 0}), &ErrBadPredicted},
      {"colour empty", record(0, 0, KindPredicted, {}), &ErrBadPredicted},
      {"unknown kind", record(0, 0, 9, solid), &ErrUnknownKind},
      {"tile outside", record(2, 0, KindSolid, solid), &ErrIndexRange},
      {"truncated", Bytes{0, 0, 0}, &ErrTruncatedHeader},
  };
  for (const Case& c : cases) {
    DecoderV2 d;
    d.Reset(100, 64);  // 2 by 1 tiles, the second 36 pixels wide
    std::vector<Rect> rects;
    const Error err = d.Apply(c.update, rects);
    EXPECT_TRUE(Is(err, *c.want)) << c.name << ": " << (err ? err.message() : "no error");
  }
}

// A DEFLATE stream of the right size that holds bad indices, and JPEG of the
// wrong size, are refused too (they pass the header checks).
TEST(V2Codec, RejectsPayloadsThatLieAboutTheirContent) {
  const Frame f = paint(64, 64, [](int x, int) { return x < 32 ? 0xff000000u : 0xffffffffu; });
  Bytes b = encode(f, {.exact = std::vector<int>{0}});
  ASSERT_EQ(b[4], KindPacked);
  b[9] = 0;  // one colour: the packed indices now use 1 bit for a palette of 1
  DecoderV2 d;
  d.Reset(64, 64);
  std::vector<Rect> rects;
  EXPECT_TRUE(d.Apply(b, rects));

  const Frame big = paint(128, 64, photoLike);
  Bytes j = encode(big, {.lossy = allTiles(big), .quality = 50});
  ASSERT_EQ(j[4], KindJPEG);
  j[9] = 1;  // the rectangle says one tile, the image is two wide
  d.Reset(128, 64);
  EXPECT_TRUE(Is(d.Apply(j, rects), ErrBadJPEG));
}

// The finder turns a scroll, a pan and a moved block into copies, exactly, and
// never sources pixels the viewer does not hold.
TEST(CopyFinder, FindsScrollsAndPans) {
  struct Case {
    const char* name;
    int dx, dy;
  };
  const Case cases[] = {{"scroll up", 0, -24}, {"scroll down", 0, 40}, {"pan left", -16, 0}, {"pan right", 72, 0}};
  for (const Case& c : cases) {
    const Frame prev = paint(640, 384, [](int x, int y) { return textLike(x, y) ^ ((x / 50 + y / 30) * 0x010203u); });
    const Frame cur = paint(640, 384, [&](int x, int y) {
      const int sx = x - c.dx, sy = y - c.dy;
      if (sx < 0 || sy < 0 || sx >= 640 || sy >= 384) return 0xff0000ffu;
      return textLike(sx, sy) ^ ((sx / 50 + sy / 30) * 0x010203u);
    });
    std::vector<int> todo = allTiles(cur);
    const std::vector<uint8_t> usable(todo.size(), 1);
    std::vector<Copy> copies;
    CopyFinder finder;
    finder.Find(prev, cur, usable, todo, copies);
    ASSERT_FALSE(copies.empty()) << c.name;
    EXPECT_LT(todo.size(), static_cast<size_t>(cur.Tiles()) / 3) << c.name;

    // The update of copies and the rest, applied to prev, is cur exactly.
    DecoderV2 d;
    d.Reset(640, 384);
    std::vector<Rect> rects;
    ASSERT_FALSE(d.Apply(encode(prev, {.exact = allTiles(prev)}), rects));
    ASSERT_FALSE(d.Apply(encode(cur, {.copies = copies, .exact = todo}), rects)) << c.name;
    EXPECT_EQ(d.Picture().Pix, cur.Pix) << c.name;
  }
}

TEST(CopyFinder, UsesOnlyTilesTheViewerHolds) {
  const Frame prev = paint(256, 256, textLike);
  const Frame cur = paint(256, 256, [](int x, int y) { return textLike(x, y + 20); });
  std::vector<int> todo = allTiles(cur);
  std::vector<uint8_t> usable(todo.size(), 0);
  std::vector<Copy> copies;
  CopyFinder finder;
  finder.Find(prev, cur, usable, todo, copies);
  EXPECT_TRUE(copies.empty());
  EXPECT_EQ(todo.size(), 16u);
}

TEST(CopyFinder, FindsNothingInNoise) {
  std::mt19937 rng(3);
  Frame prev(512, 256), cur(512, 256);
  for (auto& b : prev.Pix) b = static_cast<uint8_t>(rng());
  for (auto& b : cur.Pix) b = static_cast<uint8_t>(rng());
  std::vector<int> todo = allTiles(cur);
  const std::vector<uint8_t> usable(todo.size(), 1);
  std::vector<Copy> copies;
  CopyFinder().Find(prev, cur, usable, todo, copies);
  EXPECT_TRUE(copies.empty());
  EXPECT_EQ(todo.size(), static_cast<size_t>(cur.Tiles()));
}

}  // namespace
}  // namespace vl::tile
