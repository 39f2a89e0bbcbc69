// The tile records of protocol version 2: the kinds of version 1 plus copies of
// pixels the viewer already shows, lossy rectangles for pictures in motion, and
// denser lossless tiles. docs/protocol-v2.md is the byte layout; this file is the
// codec, the viewer's decoder with its record of which tiles are still lossy, and
// the host's search for scrolled and moved content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "tile/tile.h"

namespace vl::tile {

// Record kinds added by version 2 (0..2 keep their version-1 meaning).
inline constexpr uint8_t KindCopy = 3;      // a rectangle of tiles from pixels already shown
inline constexpr uint8_t KindJPEG = 4;      // a rectangle of tiles as one JPEG image
inline constexpr uint8_t KindPacked = 5;     // up to 256 colours, packed indices, DEFLATE
inline constexpr uint8_t KindPredicted = 6;  // predicted colour planes, DEFLATE

inline constexpr size_t CopyPayloadSize = 8;
inline constexpr size_t RectPayloadHead = 4;  // tile count across and down, u16 each

// The decoder's failures beyond version 1's.
extern const Error ErrBadCopy;       // "tile: bad copy record"
extern const Error ErrCopyOverlap;   // "tile: two copies into one tile"
extern const Error ErrBadRect;       // "tile: record rectangle outside the picture"
extern const Error ErrBadJPEG;       // "tile: corrupt jpeg data"
extern const Error ErrBadPacked;     // "tile: bad packed palette payload"
extern const Error ErrBadPredicted;  // "tile: bad predicted colour payload"

// Tiles tx..tx+tw-1 by ty..ty+th-1 take the pixels of the same-sized area of the
// picture as it was before the update, whose top-left pixel is (SX, SY).
struct Copy {
  int TX = 0, TY = 0, TW = 1, TH = 1;
  int SX = 0, SY = 0;
  bool operator==(const Copy&) const = default;
};

// The pixel area tiles tx..tx+tw-1 by ty..ty+th-1 cover in a w by h picture.
Rect TileSpan(int w, int h, int tx, int ty, int tw, int th);

// Encodes version-2 updates. Like Encoder, it runs on every core through the
// shared pool and keeps its buffers from call to call; one task at a time.
class EncoderV2 {
 public:
  EncoderV2();
  ~EncoderV2();
  EncoderV2(const EncoderV2&) = delete;
  EncoderV2& operator=(const EncoderV2&) = delete;

  struct Input {
    std::span<const Copy> copies;
    std::span<const int> exact;  // tiles sent losslessly, ascending
    std::span<const int> lossy;  // tiles that may go lossy, ascending, none in exact
    int quality = 0;             // JPEG quality 1..100 for the lossy ones
    // Tiles with hard edges, which JPEG smears, go lossy too (a link too slow
    // for them at the lowest quality); otherwise they stay exact.
    bool hardEdgesLossy = false;
  };
  struct Output {
    std::span<uint8_t> block;  // headroom bytes, then the records
    // The tiles of in.lossy that went out lossy (some go lossless when that is
    // as cheap: few colours), ascending.
    std::span<const int> sentLossy;
  };
  // Copies first, then the pixel records. Every tile index must be frame's.
  Result<Output> Encode(size_t headroom, const Frame& frame, const Input& in);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// Applies version-2 updates to a picture the decoder keeps, and remembers which
// of its tiles came lossy (a JPEG record, or a copy from such a tile) and have
// not been replaced by exact pixels since.
class DecoderV2 {
 public:
  DecoderV2();
  ~DecoderV2();
  DecoderV2(const DecoderV2&) = delete;
  DecoderV2& operator=(const DecoderV2&) = delete;

  // Starts over with a zero-filled w by h picture, every tile exact.
  void Reset(int w, int h);
  // Applies payload: every copy first, each reading the picture as it was before
  // the update, then the pixel records in order (a later record for a tile wins).
  // rects gets the area of each record. On failure the picture may hold part of
  // the update and must not be shown as complete.
  Error Apply(std::span<const uint8_t> payload, std::vector<Rect>& rects);
  const Frame& Picture() const;
  // How many tiles are lossy now.
  size_t LossyTiles() const;

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// Finds changed tiles of a picture that equal an area of the previous picture at
// an offset: a scrolled page, a panned view, a moved window. It votes for offsets
// with hashes of sampled rows and columns around the changed tiles and then checks
// every candidate tile pixel for pixel, so its cost follows the changed area and a
// bounded number of candidates, and a match is always exact.
class CopyFinder {
 public:
  // prev: the picture the viewer shows; cur: the new one, of the same size.
  // usable[i] is nonzero where the viewer holds tile i of prev exactly (only those
  // serve as sources). Tiles of todo (ascending) that can be copied move from todo
  // to copies, merged into rectangles.
  void Find(const Frame& prev, const Frame& cur, std::span<const uint8_t> usable,
            std::vector<int>& todo, std::vector<Copy>& copies);

  // The candidate offsets tried per tile, most voted first.
  static constexpr int maxCandidates = 6;

 private:
  struct offset {
    int dx = 0, dy = 0;
    int votes = 0;
  };
  void vote(int dx, int dy, int n);
  // Votes of the tile columns in cols (their changed rows lo..hi, in tiles), read
  // row by row so that memory is walked in order.
  void voteRows(const Frame& prev, const Frame& cur, std::span<const int> cols, std::span<const int> lo,
                std::span<const int> hi);
  void voteCols(const Frame& prev, const Frame& cur, int x0, int x1, int y0, int y1);
  // Matches cur's row hashes against prev's unique ones: votes for offsets along
  // the axis, positions counted from base.
  void match(std::span<const uint64_t> prevH, std::span<const uint64_t> curH, int base, bool vertical);

  std::vector<offset> votes_;
  std::vector<std::pair<uint64_t, int>> index_;
  std::vector<uint64_t> hashes_;
  std::vector<uint64_t> rowsPrev_, rowsCur_;  // per probed column, per picture row
  // Kept between calls so that a search allocates nothing once they have grown.
  std::vector<int> colLo_, colHi_, rowLo_, rowHi_;  // changed span per column, per row
  std::vector<int> changedCols_, changedRows_, probe_;
  std::vector<uint8_t> match_;  // per tile: candidate + 1 that matched, 0 none
};

}  // namespace vl::tile
