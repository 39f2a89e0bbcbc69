/*
 * Checks the synthetic scenes from the outside: names and size limits, the corner markers, what
 * each scene moves between pictures, exact picture bytes, and picture numbering under concurrent
 * grabs. The helpers make a source, take its next picture or a run of them, and read single pixels
 * back. Expected positions and colours are worked out in the tests from the drawing arithmetic,
 * while the digest table pins every byte of chosen pictures. Since a source numbers its pictures
 * from 1 and cannot go back, tests that need an early picture start with a new source.
 */
#include "synth/synth.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <thread>

namespace vl::synth {
namespace {

using tile::Frame;

// Tests that loop over the scenes and the parameterised digest suite both run from this list, so a
// new scene has to be added here, and it then also needs its 24 rows in digests.
constexpr Scene allScenes[] = {Scene::Blocks, Scene::Static, Scene::DocScroll, Scene::Terminal, Scene::Video};

// The four bytes as stored: blue, green, red, alpha. Coordinates are not checked, so they must lie
// inside the frame.
std::array<uint8_t, 4> pixel(const Frame& f, int x, int y) {
  const uint8_t* p = f.Pix.data() + (static_cast<size_t>(y) * f.W + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// A new source, at the smallest permitted size unless told otherwise. The failure is recorded with
// EXPECT because the ASSERT macros return without a value and so cannot be used in a function that
// returns one.
std::unique_ptr<Source> scene(Scene s, int w = 256, int h = 240) {
  auto r = NewScene(s, w, h);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(*r) : nullptr;
}

// The next picture of src.
Frame grab(Source& src) {
  // The frame takes its size from the source, so Grab has no reason to refuse it. An Error tests
  // true when it holds a failure, hence EXPECT_FALSE for success.
  auto [w, h] = src.Size();
  Frame f(w, h);
  EXPECT_FALSE(src.Grab(f));
  return f;
}

// Pictures 1..count of src.
std::vector<Frame> grabs(Source& src, int count) {
  std::vector<Frame> out;
  // Entry i is picture i + 1 only if src has not been grabbed from before; otherwise the numbers
  // carry on from where it stood.
  for (int i = 0; i < count; i++) out.push_back(grab(src));
  return out;
}

TEST(Scene, NamesAndParsing) {
  EXPECT_EQ(String(Scene::Blocks), "blocks");
  EXPECT_EQ(String(Scene::Video), "video");
  EXPECT_EQ(String(static_cast<Scene>(5)), "scene(5)");
  EXPECT_EQ(String(static_cast<Scene>(-1)), "scene(-1)");
  for (Scene s : allScenes) {
    auto r = ParseScene(String(s));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, s);
  }
  auto empty = ParseScene("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Scene::Blocks);
  // Wrong case, a trailing space, a mere prefix and characters that need escaping: the match has
  // to be exact, with no trimming or folding.
  for (const char* bad : {"Blocks", "video ", "vid", "\"x\"\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseScene(bad).ok());
  }
  EXPECT_EQ(ParseScene("Blocks").error().message(),
            "synth: no scene called \"Blocks\" (have [blocks static docscroll terminal video])");
  // The name holds a quote and a line break; the message must show both escaped, so that it stays
  // on one line.
  EXPECT_EQ(ParseScene("a\"b\n").error().message(),
            "synth: no scene called \"a\\\"b\\n\" (have [blocks static docscroll terminal video])");
}

// The sizes sit right at the limits. For the area, 16384 by 2048 is 33,554,432 pixels and passes,
// while one more row is refused although each side alone is within its limit.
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
      // Whole messages are compared, which also fixes the order of the checks: -1 with 10 by 10
      // breaks two rules and must name the scene, and -5 by 300 must count as too small, not as
      // too large.
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Scene, GrabRefusesAnotherSize) {
  auto src = scene(Scene::Blocks);
  Frame wrong(256, 241);
  // A byte that a refused Grab may not touch; it is read back below to show the frame was left
  // alone.
  wrong.Pix[0] = 7;
  EXPECT_EQ(src->Grab(wrong).message(), "synth: destination frame size does not match the source");
  Frame shortPix(256, 240);
  // W and H are right here, but the pixels are 100 bytes instead of 256 * 240 * 4 = 245,760, so
  // checking the two sides alone would let Grab write past the end.
  shortPix.Pix.resize(100);
  EXPECT_TRUE(src->Grab(shortPix));
  // Neither refusal may use up a picture number, so the good grab further down is still the first.
  EXPECT_EQ(src->Frames(), 0u);
  EXPECT_EQ(wrong.Pix[0], 7);
  EXPECT_TRUE(std::all_of(wrong.Pix.begin() + 1, wrong.Pix.end(), [](uint8_t b) { return b == 0; }));
  grab(*src);
  EXPECT_EQ(src->Frames(), 1u);
}

TEST(Markers, FirstPictureOfEverySceneAndSizePasses) {
  for (Scene s : allScenes) {
    // The smallest size, one with odd sides that are no multiple of the 8 by 16 text cell, and an
    // ordinary screen.
    for (auto [w, h] : {std::make_pair(256, 240), std::make_pair(333, 257), std::make_pair(1280, 720)}) {
      SCOPED_TRACE(testing::Message() << String(s) << " " << w << "x" << h);
      auto src = scene(s, w, h);
      const Frame f = grab(*src);
      EXPECT_FALSE(VerifyMarkers(f));
      // Border and markers are where they belong, with alpha 255.
      EXPECT_EQ(pixel(f, 0, h / 2), (std::array<uint8_t, 4>{0, 192, 255, 255}));
      EXPECT_EQ(pixel(f, w - 1, h - 1), (std::array<uint8_t, 4>{0, 192, 255, 255}));
      // The samples from here on are at the squares' edges: each square is 16 pixels wide, from 2
      // to 17 at the left and from w - 18 to w - 3 at the right. VerifyMarkers reads only one
      // pixel near the middle of each, so it would not notice a square that is a little too small.
      EXPECT_EQ(pixel(f, 2, 2), (std::array<uint8_t, 4>{0, 0, 255, 255}));
      EXPECT_EQ(pixel(f, w - 3, 17), (std::array<uint8_t, 4>{0, 255, 0, 255}));
      EXPECT_EQ(pixel(f, 17, h - 3), (std::array<uint8_t, 4>{255, 0, 0, 255}));
      EXPECT_EQ(pixel(f, w - 18, h - 18), (std::array<uint8_t, 4>{0, 255, 255, 255}));
      // One step diagonally inwards from the square's inner corner must already be something else,
      // so the square is no larger either.
      EXPECT_NE(pixel(f, w - 19, h - 19), (std::array<uint8_t, 4>{0, 255, 255, 255}));
    }
  }
}

TEST(Markers, MirroredFlippedOrSwappedPicturesFail) {
  auto src = scene(Scene::Terminal, 300, 260);
  const Frame good = grab(*src);
  const int w = good.W, h = good.H;
  // Builds a picture by asking pick, for each target pixel, which pixel of good to copy and
  // whether to swap its blue and red bytes. Working from the target leaves no gaps.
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
  // Each transformation brings another colour to the top-left sample at (10, 10): mirrored, it
  // reads column w - 11, which is green; flipped, row h - 11, which is blue; turned half round,
  // both, which is yellow. Swapping blue and red turns red into blue, the same reading as a flip.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyMarkers(c.f).message(), c.err);
  }

  // Only the first wrong marker is reported, and alpha is not looked at.
  Frame f = good;
  // Clears only the alpha byte of the top-left sample. Were alpha compared, this marker would be
  // named in the error instead of the bottom-right one.
  f.Pix[(static_cast<size_t>(10) * w + 10) * 4 + 3] = 0;
  // Changes green from 255 to 1 at the bottom-right sample, the last marker looked at, so the
  // three before it must have passed.
  f.Pix[(static_cast<size_t>(h - 11) * w + w - 11) * 4 + 1] = 1;
  EXPECT_EQ(VerifyMarkers(f).message(),
            "synth: bottom-right marker is B,G,R = 0,1,255, want 0,255,255 (picture flipped, mirrored or colour "
            "order wrong?)");
  EXPECT_EQ(VerifyMarkers(Frame(35, 100)).message(), "synth: a 35x100 picture is too small to carry the markers");
  EXPECT_EQ(VerifyMarkers(Frame(100, 35)).message(), "synth: a 100x35 picture is too small to carry the markers");
}

TEST(Scene, PicturesAreDeterministic) {
  for (Scene s : allScenes) {
    SCOPED_TRACE(String(s));
    auto a = scene(s, 300, 250), b = scene(s, 300, 250);
    const auto pa = grabs(*a, 8), pb = grabs(*b, 8);
    for (size_t i = 0; i < pa.size(); i++) EXPECT_EQ(pa[i].Pix, pb[i].Pix) << "picture " << i + 1;
    // Grab may draw over an old picture: the result is the same.
    Frame reused = pa[7];
    auto c = scene(s, 300, 250);
    // The frame starts as picture 8 and is drawn over eight times. Anything an earlier picture
    // left behind, such as a block at its old place, would make the last comparison fail.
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
    // Remembers the picture it was last given, so each call reports the tiles that differ from the
    // one before.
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
  // Points at least 30 pixels from the edges, clear of the markers. With integer division, (200,
  // 269) gives blue 20 + 16140 / 300 = 73, green 26 + 5380 / 300 = 43 and red 34 + 20 = 54.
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
  // From n = 2: blue 9 * 2 = 18, green 3 * 2 + 90 = 96, red 200 - 2 = 198.
  const std::array<uint8_t, 4> block{18, 96, 198, 255}, white{255, 255, 255, 255};
  // With dx = 15 and dy = 16 the block covers columns 39 .. 230 and rows 80 .. 175. Its first and
  // last corners must have the colour, and the pixel just outside each of the four sides must not.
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
    // Column 235 lies in the cursor cell 232 .. 239, to the right of the text, so the pixel is
    // either cursor white or background.
    EXPECT_EQ(pixel(pics[n - 1], 235, lastTop + 8), visible ? white : bg);
    // The cursor starts one row below the line's top, so this row stays background even while it
    // shows.
    EXPECT_EQ(pixel(pics[n - 1], 235, lastTop), bg);
  }
  // Text (left of the cursor) of one line, as rows of bytes.
  auto line = [&](const Frame& f, int i) {
    // Columns 24 .. 231 hold the 26 cells of text. The cursor starts at 232 and is left out, since
    // it is on in picture 6 and off in picture 11 and would make equal text compare unequal.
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
  // At picture 12 the quotient n / 6 goes from 1 to 2: each seed is one higher, which is the seed
  // the line below had before. The last line has no line below to compare with.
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
  // Five pictures at 8 pixels make 40 rows, exactly two lines of 20. y + 40 has to stay above row
  // 236, where the bottom band starts, because the band does not scroll.
  for (int y = 64; y + 40 < 236; y++) {
    EXPECT_EQ(row(pics[5], y), row(pics[0], y + 40)) << "row " << y;
    const auto r = row(pics[5], y);
    // Text has blue 48 and the page blue 244, so this counts text pixels. Without the count, two
    // empty pages would pass the comparison.
    for (size_t i = 0; i < r.size(); i += 4) inked += r[i] == 48;
  }
  EXPECT_GT(inked, 100);
  // The bands stay clear of text.
  EXPECT_EQ(pixel(pics[5], 200, 63), (std::array<uint8_t, 4>{120, 70, 40, 255}));
  // Row 236, like row 63 above, is right next to the text area, where clipping that is off by one
  // would first show.
  EXPECT_EQ(pixel(pics[5], 200, 236), (std::array<uint8_t, 4>{90, 60, 50, 255}));
  EXPECT_EQ(row(pics[5], 40), row(pics[0], 40));
}

// The SHA-256 of chosen pictures of every scene at four sizes. The pictures were
// checked byte for byte against an independent pixel-by-pixel rendering of the
// scenes; viewers compare digests, so a drawing change that alters one byte must
// fail here.
struct Digest {
  Scene s;
  int w, h, n;
  const char* sha256;
};
// 120 rows: five scenes, four sizes, and pictures 1, 2, 3, 6, 7 and 40. Repeated digests are
// expected where nothing changes: the static scene has one digest for each size, and the terminal
// repeats from 1 to 2 and from 6 to 7, when neither text nor cursor changes. The test below counts
// the rows it used, so a row must match a size and picture number it visits.
const Digest digests[] = {
      {Scene::Blocks, 256, 240, 1, "5d356b20545c4713088a2eea695d024c9ec7d442fbcc6b1edbf06fdd471af11e"},
      {Scene::Blocks, 256, 240, 2, "27a83a59aae0ec01226e269391cbd80f53d2451ac4bc56c26865a9b1113d74ae"},
      {Scene::Blocks, 256, 240, 3, "3c2b65b45d9b0795c178ce383cd75d5f859f9b9245ddd60cc4b2a815761108f1"},
      {Scene::Blocks, 256, 240, 6, "dee988bfb95590eecba4c38782e769541004c84d2b86de5093bc7d7291c5b889"},
      {Scene::Blocks, 256, 240, 7, "d026bb058e8c93327beba5aa0ba6a15b00bb5ff0017d903bf01b8389a98071b0"},
      {Scene::Blocks, 256, 240, 40, "961cade65075094481b0ed225f21601095907215f8c3e4b8a7adc8002813a10b"},
      {Scene::Blocks, 517, 301, 1, "934eda6918cca7fe76a8e038f5c8f75a6d36b95a84239cc719edd95781cea3e8"},
      {Scene::Blocks, 517, 301, 2, "b5e76236f0b656487847a6b09357e30863f1e22de2c17024d80c9c6bcae9d2cb"},
      {Scene::Blocks, 517, 301, 3, "0d98edaaa4bedce54638ee5393bcb7835c964b69670c7eed7068c8f5d12d0e3c"},
      {Scene::Blocks, 517, 301, 6, "93aaa5bf837f99fb05bdf514c04fc7199e79fb5cd4998392ccf4cfeb20ab256b"},
      {Scene::Blocks, 517, 301, 7, "7172a3026adf4e3a78de22f5bf3b11556b8f43e5b9ef01177c6f9dd8c2398e48"},
      {Scene::Blocks, 517, 301, 40, "58b43d934247b2524a6ad98e626da7232bdbe14dad6fc16b388ae20647571cbc"},
      {Scene::Blocks, 1280, 720, 1, "538a64b68ae03f7f24e4ea48a8faf94f8b302e88b56f568600e6d98153cfaf1b"},
      {Scene::Blocks, 1280, 720, 2, "bf51cbef6e87e00286c9d38cb94dc6268ef3474be45fdbcb761bfb6319fee917"},
      {Scene::Blocks, 1280, 720, 3, "43074436c01a8166db72ac979ad56ed8003c80c680c62e62b4e0ebeed43477b3"},
      {Scene::Blocks, 1280, 720, 6, "0e7aa1caad2a06a8dd809c3dcae52d6d90a6cf3d39f3c7e56d616b9fef94893a"},
      {Scene::Blocks, 1280, 720, 7, "fe60a5fb8daa0766e64802d09e1a458d0c61105843b08b80e22e5b4e464d0a19"},
      {Scene::Blocks, 1280, 720, 40, "489b935cb9f0dabb31a8e9a117d9cbcbf8db49ffeb2d4812e02838e52d2114dd"},
      {Scene::Blocks, 1920, 1080, 1, "7b847c52960cd953b564964dca444e84c83a745e9821113646fc96f487d9ada1"},
      {Scene::Blocks, 1920, 1080, 2, "94fd4d2cae8eb22738b5afe2b28463152cef279927600caf03e5ae4eeb1836d8"},
      {Scene::Blocks, 1920, 1080, 3, "5cdf9e199538dbd60b418091679103e740966a9b7a26790917cf96e566a4008a"},
      {Scene::Blocks, 1920, 1080, 6, "132f16fd72e4589fd6e4436e916043d50a45c603ade88d2ce8e4d702b536a967"},
      {Scene::Blocks, 1920, 1080, 7, "b7b38c05566d92cf4e5dd59aeefaf63406f225f3d5073bf20574307f0ce3e2aa"},
      {Scene::Blocks, 1920, 1080, 40, "043bb6df12529583a8028b234e00c614105d3ac69cbdb4d50811168cc5692788"},
      {Scene::Static, 256, 240, 1, "be2019b3279121f5f3a90e9f4735fc7b586683200c016a0b17bc9c3ee24ff200"},
      {Scene::Static, 256, 240, 2, "be2019b3279121f5f3a90e9f4735fc7b586683200c016a0b17bc9c3ee24ff200"},
      {Scene::Static, 256, 240, 3, "be2019b3279121f5f3a90e9f4735fc7b586683200c016a0b17bc9c3ee24ff200"},
      {Scene::Static, 256, 240, 6, "be2019b3279121f5f3a90e9f4735fc7b586683200c016a0b17bc9c3ee24ff200"},
      {Scene::Static, 256, 240, 7, "be2019b3279121f5f3a90e9f4735fc7b586683200c016a0b17bc9c3ee24ff200"},
      {Scene::Static, 256, 240, 40, "be2019b3279121f5f3a90e9f4735fc7b586683200c016a0b17bc9c3ee24ff200"},
      {Scene::Static, 517, 301, 1, "f342027bbbb7e47b192fcd40f07c5b70664130ecc8e8da11eb17fe586739e755"},
      {Scene::Static, 517, 301, 2, "f342027bbbb7e47b192fcd40f07c5b70664130ecc8e8da11eb17fe586739e755"},
      {Scene::Static, 517, 301, 3, "f342027bbbb7e47b192fcd40f07c5b70664130ecc8e8da11eb17fe586739e755"},
      {Scene::Static, 517, 301, 6, "f342027bbbb7e47b192fcd40f07c5b70664130ecc8e8da11eb17fe586739e755"},
      {Scene::Static, 517, 301, 7, "f342027bbbb7e47b192fcd40f07c5b70664130ecc8e8da11eb17fe586739e755"},
      {Scene::Static, 517, 301, 40, "f342027bbbb7e47b192fcd40f07c5b70664130ecc8e8da11eb17fe586739e755"},
      {Scene::Static, 1280, 720, 1, "62eaaae583a39aef598e2dda46df81e475e7921a7168a1c16add11fe75759ee7"},
      {Scene::Static, 1280, 720, 2, "62eaaae583a39aef598e2dda46df81e475e7921a7168a1c16add11fe75759ee7"},
      {Scene::Static, 1280, 720, 3, "62eaaae583a39aef598e2dda46df81e475e7921a7168a1c16add11fe75759ee7"},
      {Scene::Static, 1280, 720, 6, "62eaaae583a39aef598e2dda46df81e475e7921a7168a1c16add11fe75759ee7"},
      {Scene::Static, 1280, 720, 7, "62eaaae583a39aef598e2dda46df81e475e7921a7168a1c16add11fe75759ee7"},
      {Scene::Static, 1280, 720, 40, "62eaaae583a39aef598e2dda46df81e475e7921a7168a1c16add11fe75759ee7"},
      {Scene::Static, 1920, 1080, 1, "1e628c8f6c5e7067cae43da5a8a3fabe94d6b556d5e915fb88e96314852c0bfa"},
      {Scene::Static, 1920, 1080, 2, "1e628c8f6c5e7067cae43da5a8a3fabe94d6b556d5e915fb88e96314852c0bfa"},
      {Scene::Static, 1920, 1080, 3, "1e628c8f6c5e7067cae43da5a8a3fabe94d6b556d5e915fb88e96314852c0bfa"},
      {Scene::Static, 1920, 1080, 6, "1e628c8f6c5e7067cae43da5a8a3fabe94d6b556d5e915fb88e96314852c0bfa"},
      {Scene::Static, 1920, 1080, 7, "1e628c8f6c5e7067cae43da5a8a3fabe94d6b556d5e915fb88e96314852c0bfa"},
      {Scene::Static, 1920, 1080, 40, "1e628c8f6c5e7067cae43da5a8a3fabe94d6b556d5e915fb88e96314852c0bfa"},
      {Scene::DocScroll, 256, 240, 1, "6ea8bebfe136c1a2efdd2a3f3afae4a83d5b090e9ff85b26a09d40fe10934ba8"},
      {Scene::DocScroll, 256, 240, 2, "cecda1e7b319866259a775b3afe58dd8abd8906b602a776fbfd0ff2a4c860915"},
      {Scene::DocScroll, 256, 240, 3, "299c431733d55eeb71e8ee536000cac82c1b293b6b060f08033e2d8265e2ea67"},
      {Scene::DocScroll, 256, 240, 6, "9cade70a1ddeacc3535e33ab3e8ff1e80e12d6fa7abbd8ea6e83dc30e894d00f"},
      {Scene::DocScroll, 256, 240, 7, "bb389b30e0b1c9d090a8333d6b2b036420dfdbcc4d671998c0bb7595272a7ac1"},
      {Scene::DocScroll, 256, 240, 40, "7be47be9f949d11965bfeaa6a63b955af28840dc6a84af4de2d6990cf3cece07"},
      {Scene::DocScroll, 517, 301, 1, "290b9be7c727cb572011f4a2e4e9d6004060f2997ff41bc43625e46705c369c2"},
      {Scene::DocScroll, 517, 301, 2, "f2a565de0e8d2d1bd0353d886df45e2ef72567a410b5d34796fed8f13c751d28"},
      {Scene::DocScroll, 517, 301, 3, "90eee1cc7a0ccc3ed789b6a35cbffb2257a6f9267d5a843042feb670033d0751"},
      {Scene::DocScroll, 517, 301, 6, "53b8739298f60c4a6a154a1fddf5cf66a876933333d0566a8478c94ba3beb649"},
      {Scene::DocScroll, 517, 301, 7, "0c510eaf599d51e44454a250bd7e2982a03b6303056cdb06bbbb853618048931"},
      {Scene::DocScroll, 517, 301, 40, "36833540ead089b2bf23adb142afc1e80a071a0310e513457b863a9ed9f2c8bb"},
      {Scene::DocScroll, 1280, 720, 1, "dc261e2cc92f3bd3493952454cb88e1629f3b6e63db2db5af7dac6dc4cb94862"},
      {Scene::DocScroll, 1280, 720, 2, "74c447c52f57a633d8e0a30297f4f7ad0087f83b8c7f15496335feb048376457"},
      {Scene::DocScroll, 1280, 720, 3, "b21f62abbfcdb7f7bad048d404671ed6bf71d1e463b70b97fa15ab0f0607533f"},
      {Scene::DocScroll, 1280, 720, 6, "915192f87ad4fdad39c1661ccf69f19419417a547a908a57604593e2dc54d140"},
      {Scene::DocScroll, 1280, 720, 7, "efdd51215be9b01936c420743101380047ca470611f6bf8e426830c95615607a"},
      {Scene::DocScroll, 1280, 720, 40, "2700cf373e10b48761c9af7cdf72bec84f81888d85c4f0a1f5a173cddc4afe64"},
      {Scene::DocScroll, 1920, 1080, 1, "94fc1bc4253db0481bdaf4fb8a56e680b99e180e7d8028258326bc954401df91"},
      {Scene::DocScroll, 1920, 1080, 2, "aa758dd90a39bf6c9e6765adee4d4097be4a20341ea780f556dacfda8a810c4c"},
      {Scene::DocScroll, 1920, 1080, 3, "0359d8d32c9b07fb4d5a38b285ff46b8b97dd8534a68ff92df02b175c3851e8d"},
      {Scene::DocScroll, 1920, 1080, 6, "f17dfa434678a5db39029923dce82473049dfb2f8025e970b8f26eef4863e34b"},
      {Scene::DocScroll, 1920, 1080, 7, "50e223c89904092871393145b8ec353712e23e8c093840127b75f8dbd9356259"},
      {Scene::DocScroll, 1920, 1080, 40, "b52b6bf47d3435cdc84d5fa371ee6596a5bb74521cb474d50f2abc142aa6fa33"},
      {Scene::Terminal, 256, 240, 1, "552e446c991c0d88259606853b8623c910c198570466bf45e40a795fa8057d9a"},
      {Scene::Terminal, 256, 240, 2, "552e446c991c0d88259606853b8623c910c198570466bf45e40a795fa8057d9a"},
      {Scene::Terminal, 256, 240, 3, "04dd66009b2436c6c511bd7deb5d85427740b8147d86b6226d150ae83b499fb1"},
      {Scene::Terminal, 256, 240, 6, "111bf51504448b9278229afefaa7c996b2423ee320541046867c61f560f79477"},
      {Scene::Terminal, 256, 240, 7, "111bf51504448b9278229afefaa7c996b2423ee320541046867c61f560f79477"},
      {Scene::Terminal, 256, 240, 40, "e90573ded7b162319aa4a093f5336c1a9e2206e9379502c5a52b7aed5a0b9b15"},
      {Scene::Terminal, 517, 301, 1, "9f3221b84283cf606a1732b43d4cdcdba708e075dc085081258a3e6605e17bac"},
      {Scene::Terminal, 517, 301, 2, "9f3221b84283cf606a1732b43d4cdcdba708e075dc085081258a3e6605e17bac"},
      {Scene::Terminal, 517, 301, 3, "9e1bd4b85844985c37603ce8b5127e6e83210d0b827b85713349026d139b3d05"},
      {Scene::Terminal, 517, 301, 6, "5c1d1f900e5c5187c3c25f16a93f766144ba557c5935fd310ea628def9f0a53a"},
      {Scene::Terminal, 517, 301, 7, "5c1d1f900e5c5187c3c25f16a93f766144ba557c5935fd310ea628def9f0a53a"},
      {Scene::Terminal, 517, 301, 40, "ef7626f53af805ef4353d171b06823c980cf1131340abaf3ff59168a3a0b3a0b"},
      {Scene::Terminal, 1280, 720, 1, "9aa7d1d951eea5921642f35b05a50b9b8c7c3f7b9efbe515d147049fc59084a1"},
      {Scene::Terminal, 1280, 720, 2, "9aa7d1d951eea5921642f35b05a50b9b8c7c3f7b9efbe515d147049fc59084a1"},
      {Scene::Terminal, 1280, 720, 3, "c6a18193c2a7c3804d413a99eb064747b0aaae753148e652a0ae511a84fa2c65"},
      {Scene::Terminal, 1280, 720, 6, "27b771be73254c6fdcb0d7e895ece11f8b2d3d0d3bfe15e95c48cbc5098cce04"},
      {Scene::Terminal, 1280, 720, 7, "27b771be73254c6fdcb0d7e895ece11f8b2d3d0d3bfe15e95c48cbc5098cce04"},
      {Scene::Terminal, 1280, 720, 40, "ea43134ed925f0ccb805f859d19ddf746beaaca8108c1176b38999687195c712"},
      {Scene::Terminal, 1920, 1080, 1, "528ae6a82460a4df18b28d0692f64b2d0f02aeefdac60e378b660b830cad2d61"},
      {Scene::Terminal, 1920, 1080, 2, "528ae6a82460a4df18b28d0692f64b2d0f02aeefdac60e378b660b830cad2d61"},
      {Scene::Terminal, 1920, 1080, 3, "f4ac9130e6348a95b88de6b30bc96ce831f0b71946a6ff52e2bc00e980e0db31"},
      {Scene::Terminal, 1920, 1080, 6, "42a6f7b35a2f066f428f1451542ad6911531aa9953ec9b77991ce77fdfdad6aa"},
      {Scene::Terminal, 1920, 1080, 7, "42a6f7b35a2f066f428f1451542ad6911531aa9953ec9b77991ce77fdfdad6aa"},
      {Scene::Terminal, 1920, 1080, 40, "40e9b6d0999107955f5252ddd77dc2bcb7ce2681a2cc1e1336547ad07f8b18bf"},
      {Scene::Video, 256, 240, 1, "9561c800fd96ceafb2d79c4d1754fdf7c6ebf26a4ce07784956e5be32dd3478b"},
      {Scene::Video, 256, 240, 2, "7744617dae7beae6b494f6dc31d8a7ba74850c6bfc87c30a66af29a54f0a1666"},
      {Scene::Video, 256, 240, 3, "5e13a08eb03bb0b974e4b2f9903a1ee59285d41faf39de79f6424b6667c04a95"},
      {Scene::Video, 256, 240, 6, "944a9b23d686c955b719c90832ceaea2f1ed0de3f45614b420784158d74ef7d8"},
      {Scene::Video, 256, 240, 7, "33fbe854f4cbf8c4abc11c4b97450a21948add065b13a022aab4b7b684e3f1a2"},
      {Scene::Video, 256, 240, 40, "78b1cb81becd9f946830f0fde1c478542f0b9f484adddb53f5fe941589a7c391"},
      {Scene::Video, 517, 301, 1, "6a7c717c751162589aef747331b287515dcb5576e1a33e26dfbb216af429462f"},
      {Scene::Video, 517, 301, 2, "7aa670390939604d50c735dbab6ef1f2b35f845b4d443016f7d9c4746216f4e4"},
      {Scene::Video, 517, 301, 3, "a246a1e98026ad57bdf3970e2fffab3791736abe4bd9e474869ddaaf05918b97"},
      {Scene::Video, 517, 301, 6, "7f6a048d52e0d496edef5a1bcf79f3b8cb36fe54efd293b2e40ca258f406cb7f"},
      {Scene::Video, 517, 301, 7, "9104e33da323f0dee818b68012b34f169acd48431a077f7b69f113efec6c6391"},
      {Scene::Video, 517, 301, 40, "9a8ef49709ab6cc6e32856223f1ae82beb71b02294afd9f22332c09e1a5fb565"},
      {Scene::Video, 1280, 720, 1, "6698f1ba0cc461760eafffd5cb6e4f56750596f63d12a9429909859a290e3a7f"},
      {Scene::Video, 1280, 720, 2, "5d1f8dd19ec522cfe769e64b7611e1de9c21e2b1dc05c099532a13777dcbcd07"},
      {Scene::Video, 1280, 720, 3, "9d933551fff4b014a96886f5bd01c24531970c55a1f8c4e6fcd75298906e8800"},
      {Scene::Video, 1280, 720, 6, "7028394d70ad6526aeb553a994f82e5e45228edc60679feb0f1f52de374eb0d4"},
      {Scene::Video, 1280, 720, 7, "e2fddc750422ab00606ea2cad74c5efbe01d8029c02815af3672015d70261b23"},
      {Scene::Video, 1280, 720, 40, "23054d677c11a573715289f6ffc0a1bde79ee28b5756f0737c04ff97bdce901b"},
      {Scene::Video, 1920, 1080, 1, "d556d538335f8c59def0acb2eda26cc282c0cc19f4466afb64003a0fe30bf7a9"},
      {Scene::Video, 1920, 1080, 2, "1b07e9b639842a10e6ec000af8ffafcbca74f1a281d931aac0047c6f3a96d9ae"},
      {Scene::Video, 1920, 1080, 3, "9836fd3044dfcc222e7c95092925182e756a934d688326d5f7b75ed9003818a1"},
      {Scene::Video, 1920, 1080, 6, "7275c2a79291997aa093ca2d0df50616f0bb50c60068b4f0b22cdb58946f7de3"},
      {Scene::Video, 1920, 1080, 7, "f13bb87e1ee2352eba4ab465ba2d8d370605e25ae524003a8e3362ab01039789"},
      {Scene::Video, 1920, 1080, 40, "66c62f48bd37e5f06bccbebded6c242b95f577bae193687c10fde9eb1d2968da"},
};

std::string sha256(const Frame& f) {
  unsigned char d[32];
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, f.Pix.data(), f.Pix.size(), d), 0);
  // The format applies to each joined byte, and 02 keeps leading zeros, so the result is 64
  // lowercase digits: 0x0d becomes 0d.
  return fmt::format("{:02x}", fmt::join(d, ""));
}

class PictureDigests : public ::testing::TestWithParam<Scene> {};

TEST_P(PictureDigests, MatchTheCheckedPictures) {
  int checked = 0;
  for (auto [w, h] : {std::make_pair(256, 240), std::make_pair(517, 301), std::make_pair(1280, 720),
                      std::make_pair(1920, 1080)}) {
    SCOPED_TRACE(testing::Message() << String(GetParam()) << " " << w << "x" << h);
    auto src = scene(GetParam(), w, h);
    Frame f(w, h);
    // A source can only step forwards, so all 40 pictures are drawn to reach the last one, into
    // one reused frame; the hash is computed only for pictures that have a row.
    for (int n = 1; n <= 40; n++) {
      ASSERT_FALSE(src->Grab(f));
      for (const Digest& d : digests) {
        // A row with a mistyped size or number would be skipped here without a word; the count at
        // the end catches it.
        if (d.s != GetParam() || d.w != w || d.h != h || d.n != n) continue;
        EXPECT_EQ(sha256(f), d.sha256) << "picture " << n;
        checked++;
      }
    }
  }
  EXPECT_EQ(checked, 24) << "six pictures at each of four sizes";
}

// Runs the suite once for each scene. The scene's name becomes part of the test's name, so it has
// to stay plain letters or digits.
INSTANTIATE_TEST_SUITE_P(Scenes, PictureDigests, ::testing::ValuesIn(allScenes),
                         [](const auto& info) { return String(info.param); });

TEST(Scene, ConcurrentGrabsGetDistinctPictureNumbers) {
  auto shared = scene(Scene::Blocks);
  auto ref = scene(Scene::Blocks);
  auto digest = [](const Frame& f) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(f.Pix.data()), f.Pix.size()));
  };
  std::map<size_t, int> want;  // picture digest -> how many times
  for (const Frame& f : grabs(*ref, 40)) want[digest(f)]++;
  // Both inner lists exist before the threads start, so each thread assigns to its own element and
  // the outer vector never moves.
  std::vector<std::vector<Frame>> got(2);
  std::vector<std::thread> threads;
  // t is captured by value: the loop changes it while the threads may not yet have read it.
  for (int t = 0; t < 2; t++) threads.emplace_back([&, t] { got[t] = grabs(*shared, 20); });
  for (auto& t : threads) t.join();
  std::map<size_t, int> seen;
  for (const auto& list : got)
    for (const Frame& f : list) seen[digest(f)]++;
  EXPECT_EQ(shared->Frames(), 40u);
  // Shows that all 40 reference digests differ, without which the next check could miss a repeated
  // number. The block's blue, 9 * n modulo 256, is different for each of these pictures.
  EXPECT_EQ(want.size(), 40u);
  // Which thread got which number is left open; a number handed out twice would show as a count of
  // 2 and another digest missing.
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace vl::synth
