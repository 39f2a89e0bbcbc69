/*
 * Paints reproducible test pictures, four bytes a pixel, and checks the corner markers of one.
 * NewScene validates scene and size; the constructor then paints the background and, for the video
 * scene, fills its lookup tables, none of which change afterwards. Grab takes a picture number
 * under the lock, copies the background into the caller's frame unless the scene is video, draws
 * what belongs to that number and stamps border and markers last. Only the counter changes between
 * grabs, so drawing runs outside the lock. VerifyMarkers samples what Canvas::stamp painted, so
 * the two must change together.
 */
#include "synth/synth.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/format.h"
#include "proto/proto.h"

namespace vl::synth {
namespace {

// Indexed by the numeric value of Scene, so the order must match the enum. String, ParseScene and
// NewScene take their valid range from this array's size.
constexpr std::array<const char*, 5> sceneNames = {"blocks", "static", "docscroll", "terminal", "video"};

// The one source of pseudo-randomness: a 64-bit mix of three inputs.
constexpr uint64_t hash3(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t x = a * 0x9e3779b97f4a7c15ull ^ b * 0xc2b2ae3d27d4eb4full ^ c * 0x165667b19e3779f9ull;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  return x;
}

// 64 glyphs of 12 rows; bit k of a row is its column k (of 6). Random dot
// patterns rather than letters: they only need to look like text and be fixed.
constexpr std::array<uint8_t, 64 * 12> makeGlyphs() {
  std::array<uint8_t, 64 * 12> g{};
  for (uint64_t i = 0; i < 64; i++)
    for (uint64_t r = 0; r < 12; r++)
      for (uint64_t k = 0; k < 6; k++)
        if (hash3(i, r, k) % 100 < 38) g[i * 12 + r] |= static_cast<uint8_t>(1u << k);
  return g;
}
constexpr std::array<uint8_t, 64 * 12> glyphs = makeGlyphs();

// Members lie in the order of the pixel bytes, so initialisers read blue, green, red: {0, 192,
// 255} has full red and no blue.
struct Colour {
  uint8_t b, g, r;
};

constexpr Colour border{0, 192, 255};
constexpr Colour white{255, 255, 255};

// A picture being painted: pixel bytes in frame layout.
struct Canvas {
  uint8_t* pix;
  int w, h;

  // [x0, x1) x [y0, y1), clamped to the picture.
  void fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Colour c) const {
    x0 = std::max<int64_t>(x0, 0);
    y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, w);
    y1 = std::min<int64_t>(y1, h);
    if (x0 >= x1) return;
    const uint8_t bytes[4] = {c.b, c.g, c.r, 255};
    for (int64_t y = y0; y < y1; y++) {
      uint8_t* p = pix + (static_cast<size_t>(y) * w + static_cast<size_t>(x0)) * 4;
      for (int64_t x = x0; x < x1; x++, p += 4) std::memcpy(p, bytes, 4);
    }
  }

  // A line of glyph cells (8 by 16 pixels, glyph at offset (1, 2)) from x while a
  // whole cell fits before xEnd; rows outside [yMin, yMax) are left out. Returns
  // the left edge of the first cell that no longer fits.
  int64_t drawLine(uint64_t seed, int64_t x, int64_t xEnd, int64_t top, int64_t yMin, int64_t yMax,
                   Colour c) const {
    // Spaces still advance x and i, because continue runs the loop's increments. From x = 24 to
    // xEnd = 232 there are 26 cells and the result is 232.
    for (uint64_t i = 0; x + 8 <= xEnd; x += 8, i++) {
      if (hash3(seed, i, 2) % 7 == 0) continue;  // a space
      const uint64_t g = hash3(seed, i, 3) & 63;
      const uint8_t colour[4] = {c.b, c.g, c.r, 255};
      for (int r = 0; r < 12; r++) {
        const int64_t yy = top + 2 + r;
        // The only clipping done here: columns are not checked, so the caller keeps x and xEnd
        // inside the picture and [yMin, yMax) within its rows.
        if (yy < yMin || yy >= yMax) continue;
        uint8_t* row = pix + (static_cast<size_t>(yy) * w + static_cast<size_t>(x + 1)) * 4;
        // Visits just the set bits, lowest first: for 18 (binary 010010) it paints columns 1 and
        // 4, and bits & (bits - 1) clears each one in turn.
        for (unsigned bits = glyphs[g * 12 + r]; bits != 0; bits &= bits - 1) {
          std::memcpy(row + 4 * std::countr_zero(bits), colour, 4);
        }
      }
    }
    return x;
  }

  // Border and orientation markers.
  void stamp() const {
    fill(0, 0, w, 2, border);
    fill(0, h - 2, w, h, border);
    fill(0, 0, 2, h, border);
    fill(w - 2, 0, w, h, border);
    fill(2, 2, 18, 18, {0, 0, 255});                  // top-left: red
    fill(w - 18, 2, w - 2, 18, {0, 255, 0});          // top-right: green
    fill(2, h - 18, 18, h - 2, {255, 0, 0});          // bottom-left: blue
    fill(w - 18, h - 18, w - 2, h - 2, {0, 255, 255});  // bottom-right: yellow
  }
};

void paintBackground(const Canvas& c, Scene scene) {
  switch (scene) {
    case Scene::DocScroll:
      c.fill(0, 0, c.w, c.h, {244, 246, 246});
      c.fill(0, 0, c.w, 64, {120, 70, 40});
      c.fill(0, c.h - 64, c.w, c.h, {90, 60, 50});
      break;
    case Scene::Terminal:
      c.fill(0, 0, c.w, c.h, {14, 12, 12});
      break;
    default: {
      // Red follows the column, blue and green the row.
      std::vector<uint8_t> red(static_cast<size_t>(c.w));
      for (int x = 0; x < c.w; x++) red[x] = static_cast<uint8_t>(34 + (40 * static_cast<int64_t>(x)) / c.w);
      for (int y = 0; y < c.h; y++) {
        const auto b = static_cast<uint8_t>(20 + (60 * static_cast<int64_t>(y)) / c.h);
        const auto g = static_cast<uint8_t>(26 + (20 * static_cast<int64_t>(y)) / c.h);
        uint8_t* p = c.pix + static_cast<size_t>(y) * c.w * 4;
        for (int x = 0; x < c.w; x++, p += 4) {
          p[0] = b;
          p[1] = g;
          p[2] = red[x];
          p[3] = 255;
        }
      }
      break;
    }
  }
  c.stamp();
}

}  // namespace

std::string String(Scene s) {
  const int v = static_cast<int>(s);
  if (v >= 0 && v < static_cast<int>(sceneNames.size())) return sceneNames[static_cast<size_t>(v)];
  return fmt::format("scene({})", v);
}

Result<Scene> ParseScene(std::string_view name) {
  if (name.empty()) return Scene::Blocks;
  for (size_t i = 0; i < sceneNames.size(); i++) {
    if (name == sceneNames[i]) return static_cast<Scene>(i);
  }
  return Errorf("synth: no scene called {} (have [{}])", Quote(name), fmt::join(sceneNames, " "));
}

Result<std::unique_ptr<Source>> NewScene(Scene scene, int w, int h) {
  const int v = static_cast<int>(scene);
  if (v < 0 || v >= static_cast<int>(sceneNames.size())) return Errorf("synth: unknown scene {}", v);
  // The order matters: past this check both sides are positive, so the casts to unsigned below
  // cannot turn a negative side into a huge one.
  if (w < MinWidth || h < MinHeight) {
    return Errorf("synth: a {}x{} frame is too small for the test pattern (at least {}x{})", w, h, MinWidth,
                  MinHeight);
  }
  if (static_cast<uint32_t>(w) > proto::MaxPictureSide || static_cast<uint32_t>(h) > proto::MaxPictureSide ||
      static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > proto::MaxPictureArea) {
    return Errorf("synth: a {}x{} frame is outside what the protocol carries", w, h);
  }
  return std::make_unique<Source>(Source::Key(), scene, w, h);
}

Source::Source(Key, Scene scene, int w, int h)
    : w_(w), h_(h), scene_(scene), bg_(static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {
  paintBackground(Canvas{bg_.data(), w_, h_}, scene_);
  if (scene_ == Scene::Video) {
    vidX_.resize(static_cast<size_t>(w_));
    vidY_.resize(static_cast<size_t>(h_));
    // Indexed by x + y, which reaches at most w + h - 2.
    vidXY_.resize(static_cast<size_t>(w_) + h_);
    for (int x = 0; x < w_; x++) vidX_[x] = static_cast<uint8_t>(255 * static_cast<int64_t>(x) / w_);
    for (int y = 0; y < h_; y++) vidY_[y] = static_cast<uint8_t>(255 * static_cast<int64_t>(y) / h_);
    for (int s = 0; s < w_ + h_; s++) vidXY_[s] = static_cast<uint8_t>(255 * static_cast<int64_t>(s) / (w_ + h_));
  }
}

uint64_t Source::Frames() const {
  std::lock_guard lk(mu_);
  return frame_;
}

Error Source::Grab(tile::Frame& frame) {
  // Checked before the counter moves, so a refused frame neither uses up a number nor is written
  // to.
  if (frame.W != w_ || frame.H != h_ || frame.Pix.size() != bg_.size()) {
    return Error("synth: destination frame size does not match the source");
  }
  uint64_t n;
  {
    std::lock_guard lk(mu_);
    n = ++frame_;
  }
  // The video scene overwrites every pixel, so it needs no copy of the background.
  if (scene_ != Scene::Video && frame.Pix.data() != bg_.data()) {
    std::memcpy(frame.Pix.data(), bg_.data(), bg_.size());
  }
  draw(frame.Pix.data(), n);
  // Must follow draw, since drawVideo writes over the border and markers too.
  Canvas{frame.Pix.data(), w_, h_}.stamp();
  return {};
}

void Source::draw(uint8_t* pix, uint64_t n) const {
  const Canvas c{pix, w_, h_};
  const int64_t W = w_, H = h_;
  const auto sn = static_cast<int64_t>(n);
  switch (scene_) {
    case Scene::Blocks: {
      // dx stays within 0 .. W - 240 and dy within 0 .. H - 224, which keeps the block 24 pixels
      // from the sides and above the bar. The minimum size keeps both divisors positive: at 256 by
      // 240 they are 17, so picture 2 has dx = 32 % 17 = 15 and dy = 16.
      const int64_t dx = (16 * sn) % (W - 239), dy = (8 * sn) % (H - 223);
      c.fill(24 + dx, 64 + dy, 216 + dx, 160 + dy,
             {static_cast<uint8_t>(9 * sn), static_cast<uint8_t>(3 * sn + 90), static_cast<uint8_t>(200 - sn)});
      const int64_t bar = (24 * sn) % (W - 47);
      c.fill(24, H - 48, 24 + bar, H - 24, white);
      break;
    }
    case Scene::Static:
      break;
    case Scene::DocScroll: {
      const int64_t scroll = 8 * sn;
      const int64_t width = std::min<int64_t>(W - 200, 900);
      const int64_t left = (W - width) / 2;
      for (int64_t e = scroll / 20;; e++) {
        const int64_t top = 64 + 20 * e - scroll;
        if (top >= H - 64) break;
        const uint64_t ue = static_cast<uint64_t>(e);
        const uint64_t r = hash3(ue, 0, 9) % 9;
        if (r == 0) continue;  // a paragraph gap
        int64_t xEnd = left + width;
        if (r == 1) xEnd = left + static_cast<int64_t>(hash3(ue, 0, 10) % 3 + 1) * width / 4;  // last line
        c.drawLine(ue, left, xEnd, top, 64, H - 64, {48, 48, 48});
      }
      break;
    }
    case Scene::Terminal: {
      const int64_t rows = (H - 48) / 16;
      int64_t x = 24, top = 24;
      for (int64_t i = 0; i < rows; i++) {
        top = 24 + 16 * i;
        // The last line has seed sn / 6 and each line above one less, so every sixth picture line
        // i takes over the text of line i + 1. Early seeds are negative and wrap to large unsigned
        // values, which hash just as repeatably.
        const int64_t seed = sn / 6 + i - rows + 1;
        x = c.drawLine(static_cast<uint64_t>(seed), 24, W - 24, top, 0, H, {200, 200, 200});
      }
      // x is left over from the last line, so the cursor sits in the first cell that line had no
      // room for.
      if ((sn / 3) % 2 == 0) c.fill(x, top + 1, x + 8, top + 15, white);
      break;
    }
    case Scene::Video:
      drawVideo(pix, n);
      break;
  }
}

// Gradient plus noise, shifted every picture. The divisions come from tables; the
// noise is hash3(x, y, n) & 7 with the multiplications of x and y hoisted.
void Source::drawVideo(uint8_t* pix, uint64_t n) const {
  const auto nb = static_cast<uint8_t>(5 * n), ng = static_cast<uint8_t>(3 * n), nr = static_cast<uint8_t>(11 * n);
  const uint64_t cn = n * 0x165667b19e3779f9ull;
  for (int y = 0; y < h_; y++) {
    // The XOR of the row and picture terms is fixed along a row; the mixing steps below must stay
    // the same as those in hash3.
    const uint64_t cy = static_cast<uint64_t>(y) * 0xc2b2ae3d27d4eb4full ^ cn;
    const uint8_t g0 = static_cast<uint8_t>(ng + vidY_[y]);
    const uint8_t* xy = vidXY_.data() + y;
    uint8_t* p = pix + static_cast<size_t>(y) * w_ * 4;
    for (int x = 0; x < w_; x++, p += 4) {
      uint64_t v = static_cast<uint64_t>(x) * 0x9e3779b97f4a7c15ull ^ cy;
      v ^= v >> 32;
      v *= 0xd6e8feb86659fd93ull;
      v ^= v >> 32;
      v *= 0xd6e8feb86659fd93ull;
      v ^= v >> 32;
      const auto noise = static_cast<uint8_t>(v & 7);
      p[0] = static_cast<uint8_t>(nb + vidX_[x] + noise);
      p[1] = static_cast<uint8_t>(g0 + noise);
      p[2] = static_cast<uint8_t>(nr + xy[x] + noise);
      p[3] = 255;
    }
  }
}

Error VerifyMarkers(const tile::Frame& frame, int tolerance) {
  const int w = frame.W, h = frame.H;
  // 18 pixels from each edge hold border and square, so 36 is the least side at which the squares
  // do not overlap; it also keeps w - 11 and h - 11 inside the picture.
  if (w < 36 || h < 36) {
    return Errorf("synth: a {}x{} picture is too small to carry the markers", w, h);
  }
  if (!frame.Valid()) return Error("synth: picture pixels do not match its size");
  struct Marker {
    const char* name;
    int x, y;
    uint8_t b, g, r;
  } const markers[] = {
      {"top-left", 10, 10, 0, 0, 255},
      {"top-right", w - 11, 10, 0, 255, 0},
      {"bottom-left", 10, h - 11, 255, 0, 0},
      {"bottom-right", w - 11, h - 11, 0, 255, 255},
  };
  for (const Marker& m : markers) {
    const uint8_t* p = frame.Pix.data() + (static_cast<size_t>(m.y) * w + m.x) * 4;
    // Both bytes are promoted to int, so the difference can go negative before abs; a channel
    // exactly tolerance away still passes.
    auto off = [tolerance](uint8_t got, uint8_t want) { return std::abs(got - want) > tolerance; };
    if (off(p[0], m.b) || off(p[1], m.g) || off(p[2], m.r)) {
      return Errorf(
          "synth: {} marker is B,G,R = {},{},{}, want {},{},{} (picture flipped, mirrored or colour order wrong?)",
          m.name, p[0], p[1], p[2], m.b, m.g, m.r);
    }
  }
  return {};
}

}  // namespace vl::synth
