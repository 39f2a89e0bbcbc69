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

// Rows y0..y1-1 of the strip x0..x1: each changed row of cur whose hash appears
// exactly once among prev's rows votes for the vertical offset between them.
void CopyFinder::voteRows(const Frame& prev, const Frame& cur, int x0, int x1, int y0, int y1) {
  index_.clear();
  hashes_.clear();
  for (int y = y0; y < y1; y++) {
    const uint64_t h = rowHash(prev, y, x0, x1);
    hashes_.push_back(h);
    if (h) index_.emplace_back(h, y);
  }
  std::sort(index_.begin(), index_.end());
  for (int y = y0; y < y1; y++) {
    const uint64_t h = rowHash(cur, y, x0, x1);
    if (!h || h == hashes_[static_cast<size_t>(y - y0)]) continue;
    auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(h, 0));
    if (it == index_.end() || it->first != h) continue;
    if (it + 1 != index_.end() && (it + 1)->first == h) continue;  // not unique
    vote(0, y - it->second, 1);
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
  index_.clear();
  for (size_t i = 0; i < n; i++) {
    if (!flat[i]) index_.emplace_back(hashes_[i] | 1, x0 + static_cast<int>(i));
  }
  std::sort(index_.begin(), index_.end());
  for (size_t i = 0; i < n; i++) {
    if (flat[n + i]) continue;
    const uint64_t h = hashes_[n + i] | 1;
    if (h == (hashes_[i] | 1)) continue;
    auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(h, 0));
    if (it == index_.end() || it->first != h) continue;
    if (it + 1 != index_.end() && (it + 1)->first == h) continue;
    vote(x0 + static_cast<int>(i) - it->second, 0, 1);
  }
}

void CopyFinder::Find(const Frame& prev, const Frame& cur, std::span<const uint8_t> usable,
                      std::vector<int>& todo, std::vector<Copy>& copies) {
  copies.clear();
  if (todo.size() < 2 || prev.W != cur.W || prev.H != cur.H || !prev.Valid() || !cur.Valid()) return;
  const int cols = cur.Cols(), rows = cur.Rows();
  votes_.clear();

  // Per tile column, the rows its changed tiles span; per tile row, the columns.
  std::vector<int> colLo(static_cast<size_t>(cols), rows), colHi(static_cast<size_t>(cols), -1);
  std::vector<int> rowLo(static_cast<size_t>(rows), cols), rowHi(static_cast<size_t>(rows), -1);
  for (int t : todo) {
    const int tx = t % cols, ty = t / cols;
    colLo[tx] = std::min(colLo[tx], ty);
    colHi[tx] = std::max(colHi[tx], ty);
    rowLo[ty] = std::min(rowLo[ty], tx);
    rowHi[ty] = std::max(rowHi[ty], tx);
  }
  for (int tx = 0; tx < cols; tx++) {
    if (colHi[tx] < colLo[tx]) continue;
    const int x0 = tx * TileSize, x1 = std::min(cur.W, x0 + TileSize);
    voteRows(prev, cur, x0, x1, colLo[tx] * TileSize, std::min(cur.H, (colHi[tx] + 1) * TileSize));
  }
  for (int ty = 0; ty < rows; ty++) {
    if (rowHi[ty] < rowLo[ty]) continue;
    const int y0 = ty * TileSize, y1 = std::min(cur.H, y0 + TileSize);
    voteCols(prev, cur, rowLo[ty] * TileSize, std::min(cur.W, (rowHi[ty] + 1) * TileSize), y0, y1);
  }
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
