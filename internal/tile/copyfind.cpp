// The host's search for content that moved: offsets voted for by sampled row and
// column hashes, then checked tile by tile against the previous picture.
#include <algorithm>
#include <cstring>

#include "tile/v2.h"

namespace vl::tile {
namespace {

// Pixels sampled per row (or column) across a tile-wide strip: enough that two
// different lines of text rarely agree on all of them, few enough that hashing a
// whole changed area costs a small part of comparing it.
constexpr int samples = 12;
// Rows (or columns) that must agree on an offset before tiles are tried with it.
constexpr int minVotes = 3;

uint32_t px(const Frame& f, int x, int y) {
  uint32_t v;
  std::memcpy(&v, f.Pix.data() + static_cast<size_t>(y) * f.Stride() + static_cast<size_t>(x) * 4, 4);
  return v;
}

uint64_t mix(uint64_t h, uint32_t v) {
  h = (h ^ v) * 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

// The hash of the sampled pixels of row y between x0 and x1; 0 for a row whose
// samples are all one colour, which says nothing about where it came from.
uint64_t rowHash(const Frame& f, int y, int x0, int x1) {
  const int step = std::max(1, (x1 - x0) / samples);
  const uint32_t first = px(f, x0, y);
  uint64_t h = 0x51ed27ull;
  bool flat = true;
  for (int x = x0; x < x1; x += step) {
    const uint32_t v = px(f, x, y);
    flat &= v == first;
    h = mix(h, v);
  }
  return flat ? 0 : h | 1;
}

bool sameTile(const Frame& prev, const Frame& cur, const Rect& r, int sx, int sy) {
  const size_t row = static_cast<size_t>(r.W) * 4;
  for (int y = 0; y < r.H; y++) {
    const uint8_t* a = cur.Pix.data() + static_cast<size_t>(r.Y + y) * cur.Stride() + static_cast<size_t>(r.X) * 4;
    const uint8_t* b = prev.Pix.data() + static_cast<size_t>(sy + y) * prev.Stride() + static_cast<size_t>(sx) * 4;
    if (std::memcmp(a, b, row) != 0) return false;
  }
  return true;
}

}  // namespace

void CopyFinder::vote(int dx, int dy, int n) {
  if (dx == 0 && dy == 0) return;
  for (offset& o : votes_) {
    if (o.dx == dx && o.dy == dy) {
      o.votes += n;
      return;
    }
  }
  // Beyond this many distinct offsets the votes are noise (a picture in motion).
  if (votes_.size() < 256) votes_.push_back(offset{dx, dy, n});
}

// Each changed row of a strip whose hash appears exactly once among the other
// picture's rows of the strip votes for the offset between them.
void CopyFinder::match(std::span<const uint64_t> prevH, std::span<const uint64_t> curH, int base, bool vertical) {
  index_.clear();
  for (size_t i = 0; i < prevH.size(); i++) {
    if (prevH[i]) index_.emplace_back(prevH[i], base + static_cast<int>(i));
  }
  if (index_.empty()) return;
  std::sort(index_.begin(), index_.end());
  for (size_t i = 0; i < curH.size(); i++) {
    const uint64_t h = curH[i];
    if (!h || h == prevH[i]) continue;
    auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(h, INT32_MIN));
    if (it == index_.end() || it->first != h) continue;
    if (it + 1 != index_.end() && (it + 1)->first == h) continue;  // not unique
    const int d = base + static_cast<int>(i) - it->second;
    vote(vertical ? 0 : d, vertical ? d : 0, 1);
  }
}

void CopyFinder::voteRows(const Frame& prev, const Frame& cur, std::span<const int> cols, std::span<const int> lo,
                          std::span<const int> hi) {
  const size_t h = static_cast<size_t>(cur.H);
  rowsPrev_.assign(cols.size() * h, 0);
  rowsCur_.assign(cols.size() * h, 0);
  int yMin = cur.H, yMax = 0;
  for (int tx : cols) {
    yMin = std::min(yMin, lo[static_cast<size_t>(tx)] * TileSize);
    yMax = std::max(yMax, std::min(cur.H, (hi[static_cast<size_t>(tx)] + 1) * TileSize));
  }
  for (int y = yMin; y < yMax; y++) {
    for (size_t k = 0; k < cols.size(); k++) {
      const int tx = cols[k];
      if (y < lo[static_cast<size_t>(tx)] * TileSize || y >= (hi[static_cast<size_t>(tx)] + 1) * TileSize) continue;
      const int x0 = tx * TileSize, x1 = std::min(cur.W, x0 + TileSize);
      rowsPrev_[k * h + static_cast<size_t>(y)] = rowHash(prev, y, x0, x1);
      rowsCur_[k * h + static_cast<size_t>(y)] = rowHash(cur, y, x0, x1);
    }
  }
  for (size_t k = 0; k < cols.size(); k++) {
    const int tx = cols[k];
    const size_t y0 = static_cast<size_t>(lo[static_cast<size_t>(tx)]) * TileSize;
    const size_t y1 = std::min(h, static_cast<size_t>(hi[static_cast<size_t>(tx)] + 1) * TileSize);
    match(std::span<const uint64_t>(rowsPrev_).subspan(k * h + y0, y1 - y0),
          std::span<const uint64_t>(rowsCur_).subspan(k * h + y0, y1 - y0), static_cast<int>(y0), true);
  }
}

// The same across columns x0..x1-1 of the band y0..y1, for horizontal motion.
void CopyFinder::voteCols(const Frame& prev, const Frame& cur, int x0, int x1, int y0, int y1) {
  const int step = std::max(1, (y1 - y0) / samples);
  const size_t n = static_cast<size_t>(x1 - x0);
  // Both pictures' column hashes side by side, built a sampled row at a time.
  hashes_.assign(2 * n, 0x51ed27ull);
  std::vector<uint8_t>& flat = match_;  // borrowed: one flag per column and picture
  flat.assign(2 * n, 1);
  for (int y = y0; y < y1; y += step) {
    for (int x = x0; x < x1; x++) {
      const size_t i = static_cast<size_t>(x - x0);
      const uint32_t a = px(prev, x, y), b = px(cur, x, y);
      flat[i] &= a == px(prev, x, y0);
      flat[n + i] &= b == px(cur, x, y0);
      hashes_[i] = mix(hashes_[i], a);
      hashes_[n + i] = mix(hashes_[n + i], b);
    }
  }
  for (size_t i = 0; i < 2 * n; i++) hashes_[i] = flat[i] ? 0 : hashes_[i] | 1;
  match(std::span<const uint64_t>(hashes_).first(n), std::span<const uint64_t>(hashes_).subspan(n, n), x0, false);
}

void CopyFinder::Find(const Frame& prev, const Frame& cur, std::span<const uint8_t> usable,
                      std::vector<int>& todo, std::vector<Copy>& copies) {
  copies.clear();
  if (todo.size() < 2 || prev.W != cur.W || prev.H != cur.H || !prev.Valid() || !cur.Valid()) return;
  const int cols = cur.Cols(), rows = cur.Rows();
  votes_.clear();

  // Per tile column, the rows its changed tiles span; per tile row, the columns.
  colLo_.assign(static_cast<size_t>(cols), rows);
  colHi_.assign(static_cast<size_t>(cols), -1);
  rowLo_.assign(static_cast<size_t>(rows), cols);
  rowHi_.assign(static_cast<size_t>(rows), -1);
  for (int t : todo) {
    const int tx = t % cols, ty = t / cols;
    colLo_[tx] = std::min(colLo_[tx], ty);
    colHi_[tx] = std::max(colHi_[tx], ty);
    rowLo_[ty] = std::min(rowLo_[ty], tx);
    rowHi_[ty] = std::max(rowHi_[ty], tx);
  }
  changedCols_.clear();
  changedRows_.clear();
  for (int tx = 0; tx < cols; tx++) {
    if (colHi_[tx] >= colLo_[tx]) changedCols_.push_back(tx);
  }
  for (int ty = 0; ty < rows; ty++) {
    if (rowHi_[ty] >= rowLo_[ty]) changedRows_.push_back(ty);
  }
  // A third of the changed columns (and rows) vote first; where none of them
  // finds a single match the picture changed in place (a video, a redraw) and the
  // search ends there, so that motion without copies costs little.
  auto vote = [&](bool firstThird) {
    auto inFirst = [](size_t i, size_t n) { return i % 3 == 1 || n < 3; };
    probe_.clear();
    for (size_t i = 0; i < changedCols_.size(); i++) {
      if (inFirst(i, changedCols_.size()) == firstThird) probe_.push_back(changedCols_[i]);
    }
    if (!probe_.empty()) voteRows(prev, cur, probe_, colLo_, colHi_);
    for (size_t i = 0; i < changedRows_.size(); i++) {
      if (inFirst(i, changedRows_.size()) != firstThird) continue;
      const int ty = changedRows_[i];
      const int y0 = ty * TileSize, y1 = std::min(cur.H, y0 + TileSize);
      voteCols(prev, cur, rowLo_[static_cast<size_t>(ty)] * TileSize,
               std::min(cur.W, (rowHi_[static_cast<size_t>(ty)] + 1) * TileSize), y0, y1);
    }
  };
  vote(true);
  if (votes_.empty()) return;
  vote(false);
  std::erase_if(votes_, [](const offset& o) { return o.votes < minVotes; });
  if (votes_.empty()) return;
  std::stable_sort(votes_.begin(), votes_.end(), [](const offset& a, const offset& b) { return a.votes > b.votes; });
  if (votes_.size() > static_cast<size_t>(maxCandidates)) votes_.resize(maxCandidates);

  // Each tile to send tries the candidates in order; a source must lie inside the
  // picture on tiles the viewer holds exactly.
  match_.assign(static_cast<size_t>(cols) * rows, 0);
  size_t found = 0;
  for (int t : todo) {
    const Rect r = cur.TileRect(t);
    for (size_t c = 0; c < votes_.size(); c++) {
      const int sx = r.X - votes_[c].dx, sy = r.Y - votes_[c].dy;
      if (sx < 0 || sy < 0 || sx + r.W > cur.W || sy + r.H > cur.H) continue;
      bool ok = true;
      for (int ty = sy / TileSize; ty <= (sy + r.H - 1) / TileSize && ok; ty++) {
        for (int tx = sx / TileSize; tx <= (sx + r.W - 1) / TileSize && ok; tx++) {
          ok = usable[static_cast<size_t>(ty * cols + tx)] != 0;
        }
      }
      if (ok && sameTile(prev, cur, r, sx, sy)) {
        match_[static_cast<size_t>(t)] = static_cast<uint8_t>(c + 1);
        found++;
        break;
      }
    }
  }
  if (found == 0) return;

  // Matched tiles with one offset merge into rectangles: runs along a row, then
  // the runs below that span the same columns.
  for (int ty = 0; ty < rows; ty++) {
    for (int tx = 0; tx < cols;) {
      const uint8_t m = match_[static_cast<size_t>(ty * cols + tx)];
      if (m == 0 || m == 0xff) {
        tx++;
        continue;
      }
      int tw = 1;
      while (tx + tw < cols && match_[static_cast<size_t>(ty * cols + tx + tw)] == m) tw++;
      int th = 1;
      for (;;) {
        if (ty + th >= rows) break;
        bool same = true;
        for (int x = tx; x < tx + tw && same; x++) same = match_[static_cast<size_t>((ty + th) * cols + x)] == m;
        if (!same) break;
        th++;
      }
      for (int y = ty; y < ty + th; y++) {
        for (int x = tx; x < tx + tw; x++) match_[static_cast<size_t>(y * cols + x)] = 0xff;
      }
      const offset& o = votes_[m - 1];
      copies.push_back(Copy{tx, ty, tw, th, tx * TileSize - o.dx, ty * TileSize - o.dy});
      tx += tw;
    }
  }
  std::erase_if(todo, [&](int t) { return match_[static_cast<size_t>(t)] == 0xff; });
}

}  // namespace vl::tile
