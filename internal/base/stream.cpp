/*
 * Fills a buffer through repeated short reads, using the count so far to tell a clean end from a
 * cut-off one; an empty buffer succeeds without reading.
 */
#include "base/stream.h"

namespace vl {

const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = r.Read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return got == 0 ? n.error() : ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return Error();
}

}  // namespace vl
