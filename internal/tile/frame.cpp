// Frame geometry and the change detector.
#include <algorithm>
#include <cstring>

#include "tile/tile.h"

namespace vl::tile {

const Error ErrMoreRecords = Error::Sentinel("tile: more records than tiles");
const Error ErrTruncatedHeader = Error::Sentinel("tile: truncated header");
const Error ErrTruncatedPayload = Error::Sentinel("tile: truncated payload");
const Error ErrIndexRange = Error::Sentinel("tile: index out of range");
const Error ErrBadSolid = Error::Sentinel("tile: bad solid payload");
const Error ErrBadDeflate = Error::Sentinel("tile: corrupt deflate data");
const Error ErrRawSize = Error::Sentinel("tile: raw size mismatch");
const Error ErrUnknownKind = Error::Sentinel("tile: unknown type");
const Error ErrBadPalette = Error::Sentinel("tile: bad palette payload");
const Error ErrPaletteIndex = Error::Sentinel("tile: palette index out of range");
const Error ErrPaletteOverrun = Error::Sentinel("tile: palette runs exceed the tile");
const Error ErrPaletteSize = Error::Sentinel("tile: palette size mismatch");
const Error ErrFrameSize = Error::Sentinel("tile: frame pixels do not match its size");
const Error ErrCompress = Error::Sentinel("tile: compression failed");

Frame::Frame(int w, int h)
    : W(std::max(w, 0)), H(std::max(h, 0)), Pix(static_cast<size_t>(W) * static_cast<size_t>(H) * 4) {}

void Frame::Reset(int w, int h) {
  W = std::max(w, 0);
  H = std::max(h, 0);
  Pix.assign(static_cast<size_t>(W) * static_cast<size_t>(H) * 4, 0);
}

Rect Frame::TileRect(int i) const {
  const int cols = Cols();
  if (cols == 0) return {};
  const int tx = i % cols, ty = i / cols;
  const int x = tx * TileSize, y = ty * TileSize;
  return {x, y, std::min(W - x, TileSize), std::min(H - y, TileSize)};
}

bool Frame::Valid() const {
  return W >= 0 && H >= 0 && Pix.size() == static_cast<size_t>(W) * static_cast<size_t>(H) * 4;
}

Result<std::vector<int>> Differ::Diff(const Frame& frame) {
  std::vector<int> changed;
  if (Error err = Diff(frame, changed)) return err;
  return changed;
}

Error Differ::Diff(const Frame& frame, std::vector<int>& changed) { return compare(frame, changed, true); }

Error Differ::DiffSwap(Frame& frame, std::vector<int>& changed) {
  if (Error err = compare(frame, changed, false)) return err;
  std::swap(prev_.Pix, frame.Pix);
  return Error();
}

Error Differ::compare(const Frame& frame, std::vector<int>& changed, bool copy) {
  changed.clear();
  // Checked in every build: the loops below read W*H*4 bytes from Pix.
  if (!frame.Valid()) return ErrFrameSize;
  const int cols = frame.Cols(), rows = frame.Rows();
  const size_t stride = frame.Stride();
  const size_t bytes = frame.Pix.size();

  if (!have_ || prev_.W != frame.W || prev_.H != frame.H) {
    // A new picture stream (or a new size): everything is new. The copy reuses the
    // old block when it is large enough; a swap needs only a block of the size.
    prev_.W = frame.W;
    prev_.H = frame.H;
    prev_.Pix.assign(static_cast<size_t>(frame.W) * frame.H * 4, 0);
    if (copy && bytes > 0) std::memcpy(prev_.Pix.data(), frame.Pix.data(), bytes);
    mark_.assign(static_cast<size_t>(cols), 0);
    have_ = true;
    changed.reserve(static_cast<size_t>(cols) * rows);
    for (int i = 0; i < cols * rows; i++) changed.push_back(i);
    return Error();
  }

  const uint8_t* cur = frame.Pix.data();
  uint8_t* old = prev_.Pix.data();
  const size_t tileBytes = TileSize * 4;
  for (int ty = 0; ty < rows; ty++) {
    const int y0 = ty * TileSize;
    const int th = std::min(frame.H - y0, TileSize);
    std::fill(mark_.begin(), mark_.end(), 0);
    int nchanged = 0;
    // Row by row across the whole band: an equal pixel row means every tile's row is
    // equal, so an unchanged picture costs one pass of comparisons. Where a row
    // differs, each tile not yet known to have changed is compared on its own; a
    // tile stops being compared at its first differing row.
    for (int r = 0; r < th && nchanged < cols; r++) {
      const size_t off = static_cast<size_t>(y0 + r) * stride;
      if (std::memcmp(cur + off, old + off, stride) == 0) continue;
      for (int tx = 0; tx < cols; tx++) {
        if (mark_[tx]) continue;
        const size_t x = static_cast<size_t>(tx) * tileBytes;
        const size_t n = std::min(tileBytes, stride - x);
        if (std::memcmp(cur + off + x, old + off + x, n) != 0) {
          mark_[tx] = 1;
          nchanged++;
        }
      }
    }
    if (nchanged == 0) continue;
    for (int tx = 0; tx < cols; tx++) {
      if (mark_[tx]) changed.push_back(ty * cols + tx);
    }
    if (!copy) continue;

    // Keep the copy current: only the changed tiles differ from it.
    const size_t band = static_cast<size_t>(y0) * stride;
    if (nchanged == cols) {
      std::memcpy(old + band, cur + band, static_cast<size_t>(th) * stride);
    } else {
      for (int tx = 0; tx < cols;) {
        if (!mark_[tx]) {
          tx++;
          continue;
        }
        int end = tx;
        while (end < cols && mark_[end]) end++;
        const size_t x = static_cast<size_t>(tx) * tileBytes;
        const size_t n = std::min(static_cast<size_t>(end - tx) * tileBytes, stride - x);
        for (int r = 0; r < th; r++) {
          const size_t off = band + static_cast<size_t>(r) * stride + x;
          std::memcpy(old + off, cur + off, n);
        }
        tx = end;
      }
    }
  }
  return Error();
}

}  // namespace vl::tile
