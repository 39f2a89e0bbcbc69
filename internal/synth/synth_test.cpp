#include "synth/synth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <thread>

namespace vl::synth {
namespace {

using tile::Frame;

constexpr Scene kScenes[] = {Scene::Blocks, Scene::Static, Scene::DocScroll, Scene::Terminal, Scene::Video};

std::array<uint8_t, 4> pixel(const Frame& f, int x, int y) {
  const uint8_t* p = f.Pix.data() + (static_cast<size_t>(y) * f.W + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::unique_ptr<Source> scene(Scene s, int w = 256, int h = 240) {
  auto r = NewScene(s, w, h);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(*r) : nullptr;
}

// The next picture of src.
Frame grab(Source& src) {
  auto [w, h] = src.Size();
  Frame f(w, h);
  EXPECT_FALSE(src.Grab(f));
  return f;
}

// Pictures 1..count of src.
std::vector<Frame> grabs(Source& src, int count) {
  std::vector<Frame> out;
  for (int i = 0; i < count; i++) out.push_back(grab(src));
  return out;
}

TEST(Scene, NamesAndParsing) {
  EXPECT_EQ(String(Scene::Blocks), "blocks");
  EXPECT_EQ(String(Scene::Video), "video");
  EXPECT_EQ(String(static_cast<Scene>(5)), "scene(5)");
  EXPECT_EQ(String(static_cast<Scene>(-1)), "scene(-1)");
  for (Scene s : kScenes) {
    auto r = ParseScene(String(s));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, s);
  }
  auto empty = ParseScene("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Scene::Blocks);
  for (const char* bad : {"Blocks", "video ", "vid", "\"x\"\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseScene(bad).ok());
  }
  EXPECT_EQ(ParseScene("Blocks").error().message(),
            "synth: no scene called \"Blocks\" (have [blocks static docscroll terminal video])");
  EXPECT_EQ(ParseScene("a\"b\n").error().message(),
            "synth: no scene called \"a\\\"b\\n\" (have [blocks static docscroll terminal video])");
}

TEST(Scene, NewSceneLimits) {
  struct Case {
    int scene, w, h;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {0, 256, 240, nullptr},
      {4, 16384, 2048, nullptr},  // exactly 32 Mi pixels
      {2, 255, 240, "synth: a 255x240 frame is too small for the test pattern (at least 256x240)"},
      {2, 256, 239, "synth: a 256x239 frame is too small for the test pattern (at least 256x240)"},
      {1, -5, 300, "synth: a -5x300 frame is too small for the test pattern (at least 256x240)"},
      {1, 16384, 2049, "synth: a 16384x2049 frame is outside what the protocol carries"},
      {1, 16385, 256, "synth: a 16385x256 frame is outside what the protocol carries"},
      {1, 256, 16385, "synth: a 256x16385 frame is outside what the protocol carries"},
      {5, 256, 240, "synth: unknown scene 5"},
      {-1, 10, 10, "synth: unknown scene -1"},  // the scene is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scene << " " << c.w << "x" << c.h);
    auto r = NewScene(static_cast<Scene>(c.scene), c.w, c.h);
    if (!c.err) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ((*r)->Size(), std::make_pair(c.w, c.h));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Scene, GrabRefusesAnotherSize) {
  auto src = scene(Scene::Blocks);
  Frame wrong(256, 241);
  wrong.Pix[0] = 7;
  EXPECT_EQ(src->Grab(wrong).message(), "synth: destination frame size does not match the source");
  Frame shortPix(256, 240);
  shortPix.Pix.resize(100);
  EXPECT_TRUE(src->Grab(shortPix));
  EXPECT_EQ(src->Frames(), 0u);
  EXPECT_EQ(wrong.Pix[0], 7);
  EXPECT_TRUE(std::all_of(wrong.Pix.begin() + 1, wrong.Pix.end(), [](uint8_t b) { return b == 0; }));
  grab(*src);
  EXPECT_EQ(src->Frames(), 1u);
}

TEST(Markers, FirstPictureOfEverySceneAndSizePasses) {
  for (Scene s : kScenes) {
    for (auto [w, h] : {std::make_pair(256, 240), std::make_pair(333, 257), std::make_pair(1280, 720)}) {
      SCOPED_TRACE(testing::Message() << String(s) << " " << w << "x" << h);
      auto src = scene(s, w, h);
      const Frame f = grab(*src);
      EXPECT_FALSE(VerifyMarkers(f));
      // Border and markers are where they belong, with alpha 255.
      EXPECT_EQ(pixel(f, 0, h / 2), (std::array<uint8_t, 4>{0, 192, 255, 255}));
      EXPECT_EQ(pixel(f, w - 1, h - 1), (std::array<uint8_t, 4>{0, 192, 255, 255}));
      EXPECT_EQ(pixel(f, 2, 2), (std::array<uint8_t, 4>{0, 0, 255, 255}));
      EXPECT_EQ(pixel(f, w - 3, 17), (std::array<uint8_t, 4>{0, 255, 0, 255}));
      EXPECT_EQ(pixel(f, 17, h - 3), (std::array<uint8_t, 4>{255, 0, 0, 255}));
      EXPECT_EQ(pixel(f, w - 18, h - 18), (std::array<uint8_t, 4>{0, 255, 255, 255}));
      EXPECT_NE(pixel(f, w - 19, h - 19), (std::array<uint8_t, 4>{0, 255, 255, 255}));
    }
  }
}

TEST(Markers, MirroredFlippedOrSwappedPicturesFail) {
  auto src = scene(Scene::Terminal, 300, 260);
  const Frame good = grab(*src);
  const int w = good.W, h = good.H;
  auto transformed = [&](auto pick) {
    Frame f(w, h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        auto [sx, sy, swap] = pick(x, y);
        auto p = pixel(good, sx, sy);
        if (swap) std::swap(p[0], p[2]);
        std::copy(p.begin(), p.end(), f.Pix.begin() + (static_cast<size_t>(y) * w + x) * 4);
      }
    return f;
  };
  struct Case {
    const char* name;
    Frame f;
    const char* err;
  } cases[] = {
      {"mirrored", transformed([&](int x, int y) { return std::make_tuple(w - 1 - x, y, false); }),
       "synth: top-left marker is B,G,R = 0,255,0, want 0,0,255 (picture flipped, mirrored or colour order "
       "wrong?)"},
      {"flipped", transformed([&](int x, int y) { return std::make_tuple(x, h - 1 - y, false); }),
       "synth: top-left marker is B,G,R = 255,0,0, want 0,0,255 (picture flipped, mirrored or colour order "
       "wrong?)"},
      {"red and blue swapped", transformed([&](int x, int y) { return std::make_tuple(x, y, true); }),
       "synth: top-left marker is B,G,R = 255,0,0, want 0,0,255 (picture flipped, mirrored or colour order "
       "wrong?)"},
      {"rotated half a turn", transformed([&](int x, int y) { return std::make_tuple(w - 1 - x, h - 1 - y, false); }),
       "synth: top-left marker is B,G,R = 0,255,255, want 0,0,255 (picture flipped, mirrored or colour order "
       "wrong?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyMarkers(c.f).message(), c.err);
  }

  // Only the first wrong marker is reported, and alpha is not looked at.
  Frame f = good;
  f.Pix[(static_cast<size_t>(10) * w + 10) * 4 + 3] = 0;
  f.Pix[(static_cast<size_t>(h - 11) * w + w - 11) * 4 + 1] = 1;
  EXPECT_EQ(VerifyMarkers(f).message(),
            "synth: bottom-right marker is B,G,R = 0,1,255, want 0,255,255 (picture flipped, mirrored or colour "
            "order wrong?)");
  EXPECT_EQ(VerifyMarkers(Frame(35, 100)).message(), "synth: a 35x100 picture is too small to carry the markers");
  EXPECT_EQ(VerifyMarkers(Frame(100, 35)).message(), "synth: a 100x35 picture is too small to carry the markers");
}

TEST(Scene, PicturesAreDeterministic) {
  for (Scene s : kScenes) {
    SCOPED_TRACE(String(s));
    auto a = scene(s, 300, 250), b = scene(s, 300, 250);
    const auto pa = grabs(*a, 8), pb = grabs(*b, 8);
    for (size_t i = 0; i < pa.size(); i++) EXPECT_EQ(pa[i].Pix, pb[i].Pix) << "picture " << i + 1;
    // Grab may draw over an old picture: the result is the same.
    Frame reused = pa[7];
    auto c = scene(s, 300, 250);
    for (int i = 0; i < 8; i++) ASSERT_FALSE(c->Grab(reused));
    EXPECT_EQ(reused.Pix, pa[7].Pix);
  }
}

TEST(Scene, WhatChangesFromPictureToPicture) {
  // For pictures 2 to 7, what the differ finds against the picture before: '-'
  // nothing, '+' some tiles, '*' every tile. The terminal's cursor goes off at
  // picture 3 and its lines move (with the cursor back on) at picture 6.
  const struct {
    Scene s;
    std::string changes;
  } cases[] = {{Scene::Blocks, "++++++"},   {Scene::Static, "------"}, {Scene::DocScroll, "++++++"},
               {Scene::Terminal, "-+--+-"}, {Scene::Video, "******"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.s));
    auto src = scene(c.s);
    tile::Differ d;
    const auto pics = grabs(*src, 7);
    ASSERT_TRUE(d.Diff(pics[0]).ok());
    for (size_t i = 1; i < pics.size(); i++) {
      const std::vector<int> changed = d.Diff(pics[i]).value();
      const char got = changed.empty() ? '-' : static_cast<int>(changed.size()) == pics[i].Tiles() ? '*' : '+';
      const char want = c.changes[i - 1];
      // '+' asks for a change of any extent.
      EXPECT_TRUE(got == want || (want == '+' && got == '*')) << "picture " << i + 1 << ": " << got;
    }
  }
}

TEST(Scene, StaticIsTheBackgroundGradient) {
  auto src = scene(Scene::Static, 400, 300);
  const Frame f = grab(*src);
  for (auto [x, y] : {std::make_pair(30, 30), std::make_pair(399 - 30, 150), std::make_pair(200, 299 - 30)}) {
    EXPECT_EQ(pixel(f, x, y), (std::array<uint8_t, 4>{static_cast<uint8_t>(20 + 60 * y / 300),
                                                      static_cast<uint8_t>(26 + 20 * y / 300),
                                                      static_cast<uint8_t>(34 + 40 * x / 400), 255}));
  }
  EXPECT_EQ(grab(*src).Pix, f.Pix);
}

TEST(Scene, BlocksMovesItsBlockAndGrowsItsBar) {
  auto src = scene(Scene::Blocks, 256, 240);  // the block's offsets wrap at 17
  grab(*src);
  const Frame f = grab(*src);  // n = 2: block at (24 + 32 mod 17, 64 + 16), bar 48 wide
  const std::array<uint8_t, 4> block{18, 96, 198, 255}, white{255, 255, 255, 255};
  EXPECT_EQ(pixel(f, 39, 80), block);
  EXPECT_EQ(pixel(f, 230, 175), block);
  EXPECT_NE(pixel(f, 38, 80), block);
  EXPECT_NE(pixel(f, 39, 79), block);
  EXPECT_NE(pixel(f, 231, 175), block);
  EXPECT_NE(pixel(f, 230, 176), block);
  EXPECT_EQ(pixel(f, 24, 192), white);
  EXPECT_EQ(pixel(f, 71, 215), white);
  EXPECT_NE(pixel(f, 72, 200), white);
  EXPECT_NE(pixel(f, 30, 216), white);
}

// Terminal at 256 by 240: 12 lines, tops 24 + 16 i, the cursor cell right of the
// last whole cell of the last line, at x 232.
TEST(Scene, TerminalCursorBlinksAndLinesMoveEverySixPictures) {
  auto src = scene(Scene::Terminal);
  const auto pics = grabs(*src, 13);  // pics[i] is picture i + 1
  const std::array<uint8_t, 4> white{255, 255, 255, 255}, bg{14, 12, 12, 255};
  const int lastTop = 24 + 16 * 11;
  for (int n = 1; n <= 13; n++) {
    SCOPED_TRACE(n);
    const bool visible = (n / 3) % 2 == 0;  // 1, 2 on; 3, 4, 5 off; 6, 7, 8 on; ...
    EXPECT_EQ(pixel(pics[n - 1], 235, lastTop + 8), visible ? white : bg);
    EXPECT_EQ(pixel(pics[n - 1], 235, lastTop), bg);
  }
  // Text (left of the cursor) of one line, as rows of bytes.
  auto line = [&](const Frame& f, int i) {
    std::vector<uint8_t> out;
    for (int y = 24 + 16 * i; y < 40 + 16 * i; y++) {
      out.insert(out.end(), f.Pix.begin() + (static_cast<size_t>(y) * 256 + 24) * 4,
                 f.Pix.begin() + (static_cast<size_t>(y) * 256 + 232) * 4);
    }
    return out;
  };
  for (int i = 0; i < 12; i++) {
    EXPECT_EQ(line(pics[5], i), line(pics[10], i)) << "pictures 6 and 11 share their text, line " << i;
  }
  for (int i = 0; i < 11; i++) {
    EXPECT_EQ(line(pics[11], i), line(pics[5], i + 1)) << "picture 12 moved up a line, line " << i;
  }
  EXPECT_NE(line(pics[11], 11), line(pics[5], 11));
}

TEST(Scene, DocScrollMovesEightPixelsAPicture) {
  auto src = scene(Scene::DocScroll, 400, 300);
  const auto pics = grabs(*src, 6);
  // Between the bands (rows 64 .. 235), picture 6 is picture 1 moved up 40 rows.
  auto row = [](const Frame& f, int y) {
    return std::vector<uint8_t>(f.Pix.begin() + (static_cast<size_t>(y) * f.W + 2) * 4,
                                f.Pix.begin() + (static_cast<size_t>(y) * f.W + f.W - 2) * 4);
  };
  int inked = 0;
  for (int y = 64; y + 40 < 236; y++) {
    EXPECT_EQ(row(pics[5], y), row(pics[0], y + 40)) << "row " << y;
    const auto r = row(pics[5], y);
    for (size_t i = 0; i < r.size(); i += 4) inked += r[i] == 48;
  }
  EXPECT_GT(inked, 100);
  // The bands stay clear of text.
  EXPECT_EQ(pixel(pics[5], 200, 63), (std::array<uint8_t, 4>{120, 70, 40, 255}));
  EXPECT_EQ(pixel(pics[5], 200, 236), (std::array<uint8_t, 4>{90, 60, 50, 255}));
  EXPECT_EQ(row(pics[5], 40), row(pics[0], 40));
}

// A plain rendering of the scenes, written pixel by pixel from their description
// with none of the shortcuts of the real drawing code (tables, skipped copies, row
// pointers). Pictures must match it byte for byte: viewers compare digests.
struct Reference {
  int W, H;
  Scene scene;
  std::vector<uint8_t> pix;

  static uint64_t hash3(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t x = (a * 0x9e3779b97f4a7c15ull) ^ (b * 0xc2b2ae3d27d4eb4full) ^ (c * 0x165667b19e3779f9ull);
    x = x ^ (x >> 32);
    x = x * 0xd6e8feb86659fd93ull;
    x = x ^ (x >> 32);
    x = x * 0xd6e8feb86659fd93ull;
    x = x ^ (x >> 32);
    return x;
  }
  static bool glyphBit(uint64_t g, uint64_t r, uint64_t k) { return hash3(g, r, k) % 100 < 38; }

  void put(int64_t x, int64_t y, int64_t b, int64_t g, int64_t r) {
    uint8_t* p = pix.data() + (static_cast<size_t>(y) * W + static_cast<size_t>(x)) * 4;
    p[0] = static_cast<uint8_t>(b & 255);
    p[1] = static_cast<uint8_t>(g & 255);
    p[2] = static_cast<uint8_t>(r & 255);
    p[3] = 255;
  }
  void fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t b, int64_t g, int64_t r) {
    for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y1, H); y++)
      for (int64_t x = std::max<int64_t>(x0, 0); x < std::min<int64_t>(x1, W); x++) put(x, y, b, g, r);
  }
  int64_t drawLine(int64_t seed, int64_t x, int64_t xEnd, int64_t top, int64_t yMin, int64_t yMax, int64_t b,
                   int64_t g, int64_t r) {
    const auto s = static_cast<uint64_t>(seed);
    for (uint64_t i = 0; x + 8 <= xEnd; i++, x += 8) {
      if (hash3(s, i, 2) % 7 == 0) continue;
      const uint64_t gl = hash3(s, i, 3) & 63;
      for (int64_t row = 0; row < 12; row++) {
        const int64_t yy = top + 2 + row;
        if (yy < yMin || yy >= yMax) continue;
        for (int64_t k = 0; k < 6; k++)
          if (glyphBit(gl, static_cast<uint64_t>(row), static_cast<uint64_t>(k))) put(x + 1 + k, yy, b, g, r);
      }
    }
    return x;
  }
  void stamp() {
    fill(0, 0, W, 2, 0, 192, 255);
    fill(0, H - 2, W, H, 0, 192, 255);
    fill(0, 0, 2, H, 0, 192, 255);
    fill(W - 2, 0, W, H, 0, 192, 255);
    fill(2, 2, 18, 18, 0, 0, 255);
    fill(W - 18, 2, W - 2, 18, 0, 255, 0);
    fill(2, H - 18, 18, H - 2, 255, 0, 0);
    fill(W - 18, H - 18, W - 2, H - 2, 0, 255, 255);
  }
  std::vector<uint8_t> picture(int64_t n) {
    pix.assign(static_cast<size_t>(W) * H * 4, 0);
    if (scene == Scene::DocScroll) {
      fill(0, 0, W, H, 244, 246, 246);
      fill(0, 0, W, 64, 120, 70, 40);
      fill(0, H - 64, W, H, 90, 60, 50);
    } else if (scene == Scene::Terminal) {
      fill(0, 0, W, H, 14, 12, 12);
    } else {
      for (int64_t y = 0; y < H; y++)
        for (int64_t x = 0; x < W; x++) put(x, y, 20 + 60 * y / H, 26 + 20 * y / H, 34 + 40 * x / W);
    }
    stamp();
    switch (scene) {
      case Scene::Blocks: {
        const int64_t dx = 16 * n % (W - 239), dy = 8 * n % (H - 223);
        fill(24 + dx, 64 + dy, 216 + dx, 160 + dy, 9 * n, 3 * n + 90, 200 - n);
        fill(24, H - 48, 24 + 24 * n % (W - 47), H - 24, 255, 255, 255);
        break;
      }
      case Scene::Static:
        break;
      case Scene::Terminal: {
        const int64_t rows = (H - 48) / 16;
        int64_t x = 0, top = 0;
        for (int64_t i = 0; i < rows; i++) {
          top = 24 + 16 * i;
          x = drawLine(n / 6 + i - rows + 1, 24, W - 24, top, 0, H, 200, 200, 200);
        }
        if ((n / 3) % 2 == 0) fill(x, top + 1, x + 8, top + 15, 255, 255, 255);
        break;
      }
      case Scene::DocScroll: {
        const int64_t scroll = 8 * n, width = std::min<int64_t>(W - 200, 900), left = (W - width) / 2;
        for (int64_t e = scroll / 20;; e++) {
          const int64_t top = 64 + (20 * e - scroll);
          if (top >= H - 64) break;
          const uint64_t r = hash3(static_cast<uint64_t>(e), 0, 9) % 9;
          if (r == 0) continue;
          int64_t xEnd = left + width;
          if (r == 1) xEnd = left + static_cast<int64_t>(hash3(static_cast<uint64_t>(e), 0, 10) % 3 + 1) * width / 4;
          drawLine(e, left, xEnd, top, 64, H - 64, 48, 48, 48);
        }
        break;
      }
      case Scene::Video:
        for (int64_t y = 0; y < H; y++)
          for (int64_t x = 0; x < W; x++) {
            const auto noise = static_cast<int64_t>(
                hash3(static_cast<uint64_t>(x), static_cast<uint64_t>(y), static_cast<uint64_t>(n)) & 7);
            put(x, y, 5 * n + 255 * x / W + noise, 3 * n + 255 * y / H + noise,
                11 * n + 255 * (x + y) / (W + H) + noise);
          }
        break;
    }
    stamp();
    return pix;
  }
};

TEST(Scene, PicturesMatchThePlainRendering) {
  for (Scene s : kScenes) {
    for (auto [w, h] : {std::make_pair(256, 240), std::make_pair(517, 301)}) {
      SCOPED_TRACE(testing::Message() << String(s) << " " << w << "x" << h);
      auto src = scene(s, w, h);
      Reference ref{w, h, s, {}};
      for (int n = 1; n <= 40; n++) {
        const Frame f = grab(*src);
        if (n > 7 && n != 12 && n != 19 && n != 40) continue;  // the first ones and a few later
        const auto want = ref.picture(n);
        ASSERT_EQ(f.Pix.size(), want.size());
        size_t at = 0;
        while (at < want.size() && f.Pix[at] == want[at]) at++;
        ASSERT_EQ(at, want.size()) << "picture " << n << ": first difference at pixel (" << at / 4 % w << ", "
                                   << at / 4 / w << ") byte " << at % 4 << ": " << int(f.Pix[at]) << " want "
                                   << int(want[at]);
      }
    }
  }
}

TEST(Scene, ConcurrentGrabsGetDistinctPictureNumbers) {
  auto shared = scene(Scene::Blocks);
  auto ref = scene(Scene::Blocks);
  auto digest = [](const Frame& f) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(f.Pix.data()), f.Pix.size()));
  };
  std::map<size_t, int> want;  // picture digest -> how many times
  for (const Frame& f : grabs(*ref, 40)) want[digest(f)]++;
  std::vector<std::vector<Frame>> got(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) threads.emplace_back([&, t] { got[t] = grabs(*shared, 20); });
  for (auto& t : threads) t.join();
  std::map<size_t, int> seen;
  for (const auto& list : got)
    for (const Frame& f : list) seen[digest(f)]++;
  EXPECT_EQ(shared->Frames(), 40u);
  EXPECT_EQ(want.size(), 40u);
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace vl::synth
