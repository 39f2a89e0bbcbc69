// Pictures cut into 64 by 64 tiles: the picture record every module shares, the
// change detector, and the tile records that carry changed tiles to a viewer.
//
// A picture update's payload is a plain run of tile records, with no count and no
// terminator. Each record is a 9-byte header (tile column u16, tile row u16, kind
// byte, payload length u32; little-endian) and its payload:
//   solid     4 bytes, the B, G, R, A that fills the tile;
//   palette   entry count - 1, the entries (4 bytes each, in order of first
//             appearance), then runs of (length - 1, entry index) covering the
//             tile row by row;
//   deflate   the tile's pixel bytes as one raw DEFLATE stream.
// The encoder picks the cheapest: solid for one colour, palette for up to 256
// colours when it is smaller than the raw pixels, deflate otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vl::tile {

inline constexpr int TileSize = 64;
inline constexpr size_t RecordHeaderSize = 9;

// Record kinds.
inline constexpr uint8_t KindSolid = 0;
inline constexpr uint8_t KindPalette = 1;
inline constexpr uint8_t KindDeflate = 2;

// Decode's failures, in the order it checks for them, and the encoder's.
extern const Error ErrMoreRecords;      // "tile: more records than tiles"
extern const Error ErrTruncatedHeader;  // "tile: truncated header"
extern const Error ErrTruncatedPayload; // "tile: truncated payload"
extern const Error ErrIndexRange;       // "tile: index out of range"
extern const Error ErrBadSolid;         // "tile: bad solid payload"
extern const Error ErrBadDeflate;       // "tile: corrupt deflate data"
extern const Error ErrRawSize;          // "tile: raw size mismatch"
extern const Error ErrUnknownKind;      // "tile: unknown type"
extern const Error ErrBadPalette;       // "tile: bad palette payload"
extern const Error ErrPaletteIndex;     // "tile: palette index out of range"
extern const Error ErrPaletteOverrun;   // "tile: palette runs exceed the tile"
extern const Error ErrPaletteSize;      // "tile: palette size mismatch"
extern const Error ErrFrameSize;        // "tile: frame pixels do not match its size"
extern const Error ErrCompress;         // "tile: compression failed"

// A changed area of a picture, in pixels.
struct Rect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool operator==(const Rect&) const = default;
};

// One picture: W by H pixels, rows top to bottom without gaps, each pixel the four
// bytes B, G, R, A. Pix holds exactly W*H*4 bytes; every operation here expects so.
struct Frame {
  int W = 0;
  int H = 0;
  std::vector<uint8_t> Pix;

  Frame() = default;
  // A zero-filled picture (negative sizes count as 0).
  Frame(int w, int h);
  // Makes this a zero-filled w by h picture (negative sizes count as 0) in the
  // storage Pix has, which grows when it must and never shrinks here.
  void Reset(int w, int h);

  int Cols() const { return (W + TileSize - 1) / TileSize; }
  int Rows() const { return (H + TileSize - 1) / TileSize; }
  int Tiles() const { return Cols() * Rows(); }
  // The pixels tile index i (row-major, ty*Cols + tx) covers; edge tiles are
  // narrower or lower.
  Rect TileRect(int i) const;
  // W and H are not negative and Pix holds exactly W*H*4 bytes.
  bool Valid() const;
  size_t Stride() const { return static_cast<size_t>(W) * 4; }
};

// The screen a session shares: a desktop capture or a synthetic scene.
class Source {
 public:
  virtual ~Source() = default;
  // Fills frame, which must be of the current Size, with the current picture.
  virtual Error Grab(Frame& frame) = 0;
  // (width, height) in pixels.
  virtual std::pair<int, int> Size() = 0;
};

// Optional extras of a Source; a session asks the source whether it offers them
// (dynamic_cast). A desktop capture offers both, a synthetic scene neither.
class Refresher {
 public:
  virtual ~Refresher() = default;
  // Looks at the screen set-up again; true when its size or position changed.
  virtual Result<bool> Refresh() = 0;
};

class CursorSetter {
 public:
  virtual ~CursorSetter() = default;
  // Whether Grab draws the pointer into the picture.
  virtual void SetCursorVisible(bool on) = 0;
};

// Finds the tiles that changed since the last picture it saw. It keeps its own copy
// of that picture, which Diff updates in place (only the changed tiles are copied)
// and DiffSwap exchanges with the caller's frame.
// One Differ serves one picture stream, used by one task at a time.
class Differ {
 public:
  // The indices of the tiles that differ from the previous picture, ascending. The
  // first call, and the first after a size change, lists every tile. A frame that is
  // not Valid fails with ErrFrameSize and leaves the differ as it was.
  Result<std::vector<int>> Diff(const Frame& frame);
  // The same into changed (cleared first); reusing the vector allocates nothing.
  Error Diff(const Frame& frame, std::vector<int>& changed);
  // The same, but the frame's pixels become the previous picture by a swap of the two
  // blocks instead of a copy: afterwards Last() is the picture just compared and frame
  // holds an older picture of the same size, for the next capture to overwrite. A
  // picture that changed everywhere then costs a compare and no copy.
  Error DiffSwap(Frame& frame, std::vector<int>& changed);
  // The picture the last Diff or DiffSwap saw (empty before the first).
  const Frame& Last() const { return prev_; }
  // Forgets the previous picture: the next Diff lists every tile.
  void Reset() { have_ = false; }

 private:
  // Lists the changed tiles into changed and marks them per band; copy keeps prev_
  // current by copying the changed tiles into it.
  Error compare(const Frame& frame, std::vector<int>& changed, bool copy);

  Frame prev_;
  bool have_ = false;
  std::vector<uint8_t> mark_;  // per tile column: changed in the current tile row
};

// How hard the encoder compresses the tiles that go out as DEFLATE: from the
// fastest, which writes the most bytes, to the densest, which takes the longest.
// Each step costs more time per tile than the one before and saves bytes; the
// output is raw DEFLATE at every step, and a viewer decodes them all alike.
enum class Effort : uint8_t { Fastest, Fast, Dense, Densest };
inline constexpr int Efforts = 4;

// Turns tiles into one picture update's payload. Tiles are encoded on all cores
// (a worker pool shared by every Encoder in the process, made on first use) and
// concatenated in the order given. An Encoder keeps its buffers between calls, so
// encoding picture after picture allocates nothing once they have grown. One task
// at a time per Encoder; any number of Encoders may run at once.
class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The records of frame's tiles at idxs, in that order. Every index must be a
  // tile index of frame. The bytes stay valid until the next call or the Encoder's
  // end.
  Result<std::span<const uint8_t>> Encode(const Frame& frame, std::span<const int> idxs);
  // The same, with headroom bytes left in front of the records for a header of the
  // caller's: the block returned is those bytes (to be filled in) followed by the
  // payload, so header and payload go out in one write without copying the payload.
  Result<std::span<uint8_t>> EncodeWithHeadroom(size_t headroom, const Frame& frame,
                                                std::span<const int> idxs);

  // The effort of the calls that follow; Fastest until set.
  void SetEffort(Effort e);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// One-off form of Encoder::Encode, returning its own copy of the payload (each
// thread keeps an Encoder of its own behind it).
Result<std::vector<uint8_t>> Encode(const Frame& frame, std::span<const int> idxs);

// Writes the payload's tiles into frame (W, H and Pix already set up) and returns
// the area of each record, in record order; a later record for a tile wins over an
// earlier one. The headers are checked first, in order, then the records are
// decoded on all cores (the encoder's worker pool). A bad payload gives the error
// of its first bad record, in the order of the checks; the records before that
// one have been written, and records after it may have been written too, so a
// caller must not show the frame as a complete picture.
Result<std::vector<Rect>> Decode(Frame& frame, std::span<const uint8_t> payload);
// The same into rects (cleared first).
Error Decode(Frame& frame, std::span<const uint8_t> payload, std::vector<Rect>& rects);

}  // namespace vl::tile
