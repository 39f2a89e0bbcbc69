// ParsePictureHeader: the viewer's check of an update's first 8 bytes.
#include <cstring>

#include "fuzz_util.h"
#include "proto/proto.h"

using namespace vl;
using namespace vl::proto;

// Works out the size check again from the raw bytes and holds ParsePictureHeader to it both ways:
// a bad header must be refused with the matching error, a good one accepted and encoded back
// unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<PictureHeader> h = ParsePictureHeader({data, size});
  if (size < PictureHeaderSize) {
    if (!h.error().same(ErrShortHeader)) fuzz::Fail("short input not refused");
    return 0;
  }
  // Both sides are little-endian, so bytes 0x80 0x07 give 1920; the length check above keeps these
  // reads within the input.
  const uint32_t w = data[4] | data[5] << 8, ht = data[6] | data[7] << 8;
  const bool inRange = w >= 1 && ht >= 1 && w <= MaxPictureSide && ht <= MaxPictureSide &&
                       uint64_t{w} * ht <= MaxPictureArea;
  if (!inRange) {
    if (!h.error().same(ErrFrameSize)) fuzz::Fail("size out of range accepted");
    return 0;
  }
  if (!h) fuzz::Fail("valid header refused:", h.error().message());
  auto enc = EncodePictureHeader(*h);
  if (std::memcmp(enc.data(), data, PictureHeaderSize) != 0) fuzz::Fail("round trip differs");
  return 0;
}
