// Small helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace vl::fuzz {

// A reader over fixed bytes that hands them out at most chunk bytes per Read, so the
// readers see messages split across reads as they are on a network stream.
class SliceReader : public Reader {
 public:
  SliceReader(const uint8_t* data, size_t size, size_t chunk)
      : data_(data), size_(size), chunk_(chunk == 0 ? 1 : chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ == size_) return ErrEOF;
    size_t n = std::min({buf.size(), chunk_, size_ - off_});
    std::copy_n(data_ + off_, n, buf.data());
    off_ += n;
    return n;
  }
  size_t offset() const { return off_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t off_ = 0;
};

// Collects everything written.
class BufWriter : public Writer {
 public:
  Error Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Error();
  }
  std::vector<uint8_t> bytes;
};

// Read sizes vary with the input so that split reads get exercised without a
// control byte in front of every corpus file.
inline size_t ChunkFor(size_t size) {
  static const size_t sizes[] = {1, 2, 3, 5, 7, 64, 1 << 20};
  return sizes[size % (sizeof sizes / sizeof sizes[0])];
}

[[noreturn]] inline void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

// A reader may only fail with one of the errors it documents.
inline void CheckKnown(const Error& err, std::initializer_list<const Error*> known) {
  for (const Error* k : known) {
    if (err.same(*k)) return;
  }
  Fail("unexpected error:", err.message());
}

}  // namespace vl::fuzz
