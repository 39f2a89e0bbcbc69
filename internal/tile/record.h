// The record header both tile decoders scan: tile column and row, kind, payload
// length, each checked against what is left of the update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/endian.h"
#include "tile/tile.h"

namespace vl::tile {

struct recordHeader {
  int tx = 0, ty = 0;
  uint8_t kind = 0;
  size_t payload = 0;  // offset of the payload in the update
  size_t n = 0;        // its length
};

// The header at pos: ErrTruncatedHeader or ErrTruncatedPayload when the update
// ends inside it or inside its payload.
inline Error readRecordHeader(std::span<const uint8_t> update, size_t pos, recordHeader& r) {
  const size_t left = update.size() - pos;
  if (left < RecordHeaderSize) return ErrTruncatedHeader;
  const uint8_t* h = update.data() + pos;
  const size_t n = LoadLE32(h + 5);
  if (n > left - RecordHeaderSize) return ErrTruncatedPayload;
  r = recordHeader{static_cast<int>(LoadLE16(h)), static_cast<int>(LoadLE16(h + 2)), h[4], pos + RecordHeaderSize, n};
  return {};
}

// One single-tile record of version 1's kinds (solid, palette, deflate) into size
// bytes of pixels at out, which has room for a whole tile's bytes and one more.
Error decodeTile(uint8_t kind, std::span<const uint8_t> p, size_t size, uint8_t* out);

}  // namespace vl::tile
