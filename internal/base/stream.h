// The byte-stream interface the wire code reads and writes through. Tests get an
// in-memory pipe that implements it from testsupport/pipe.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vl {

extern const Error ErrEOF;            // "EOF": the stream ended cleanly
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": it ended inside a read

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buf (buf must not be empty), or fails. ErrEOF
  // (possibly wrapped) marks the clean end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Error Write(std::span<const uint8_t> data) = 0;
};

class ByteStream : public Reader, public Writer {};

// Fills buf completely. All or nothing: the end before the first byte is ErrEOF,
// the end after some bytes is ErrUnexpectedEOF; other errors pass through.
Error ReadFull(Reader& r, std::span<uint8_t> buf);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vl
