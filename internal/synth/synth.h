// Deterministic test pictures, so a host can run and be checked without a desktop.
// Every picture carries a 2-pixel border and four coloured corner squares, the
// orientation markers, which a viewer checks to prove that the picture reached it
// neither flipped, nor mirrored, nor with its colour channels swapped.
//
// A picture depends only on the scene, the size and the picture number, so two
// runs with the same settings give byte-identical pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tile/tile.h"

namespace vl::synth {

// The scenes; other values are invalid.
enum class Scene : int {
  Blocks = 0,     // "blocks": a moving coloured block and a growing bar
  Static = 1,     // "static": every picture equals the background
  DocScroll = 2,  // "docscroll": a page of text lines scrolling upwards
  Terminal = 3,   // "terminal": lines move up every 6 pictures, a blinking cursor
  Video = 4,      // "video": every pixel changes every picture
};

// The scene's name, or "scene(N)" for a value that names none.
std::string String(Scene s);

// The scene called name (exactly); the empty name is "blocks".
Result<Scene> ParseScene(std::string_view name);

// Size limits of a synthetic screen: at least this, and at most what a picture
// header carries (proto::MaxPictureSide, proto::MaxPictureArea).
inline constexpr int MinWidth = 256;
inline constexpr int MinHeight = 240;

// One synthetic screen. Grab may be called from several tasks at once: each gets
// its own picture number and draws into its own frame.
class Source final : public tile::Source {
 public:
  // Only NewScene makes sources, after checking the scene and the size.
  class Key {
    friend Result<std::unique_ptr<Source>> NewScene(Scene, int, int);
    Key() = default;
  };
  Source(Key, Scene scene, int w, int h);

  // Fills frame (which must be W by H) with the next picture; the first is picture 1.
  Error Grab(tile::Frame& frame) override;
  std::pair<int, int> Size() override { return {w_, h_}; }
  // Pictures grabbed so far.
  uint64_t Frames() const;
  Scene scene() const { return scene_; }

 private:
  void draw(uint8_t* pix, uint64_t n) const;
  void drawVideo(uint8_t* pix, uint64_t n) const;

  const int w_, h_;
  const Scene scene_;
  mutable std::mutex mu_;
  uint64_t frame_ = 0;  // guarded by mu_
  std::vector<uint8_t> bg_;  // background and stamp, painted once
  // Per-column and per-row parts of the video scene's colours, computed once.
  std::vector<uint8_t> vidX_, vidY_, vidXY_;
};

// A synthetic screen of the scene, w by h pixels.
Result<std::unique_ptr<Source>> NewScene(Scene scene, int w, int h);

// Checks the four corner markers of a received picture.
// tolerance is how far each colour channel may stray, for pictures whose pixels
// are not yet exact (lossy tiles of a picture in motion).
Error VerifyMarkers(const tile::Frame& frame, int tolerance = 0);

}  // namespace vl::synth
