// Any thread holding the endpoint's lock: received stream bytes waiting for the reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

namespace vl::quic::detail {

// A queue of fixed blocks, so that appending never moves what is already there
// and memory goes back as it is read.
class ByteQueue {
 public:
  size_t size() const { return size_; }

  void Append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (blocks_.empty() || tail_ == Block) {
        blocks_.emplace_back(new uint8_t[Block]);
        tail_ = 0;
      }
      size_t k = std::min(n, Block - tail_);
      std::memcpy(blocks_.back().get() + tail_, p, k);
      tail_ += k;
      p += k;
      n -= k;
      size_ += k;
    }
  }

  size_t Read(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n && size_ > 0) {
      size_t in_block = (blocks_.size() == 1 ? tail_ : Block) - head_;
      size_t k = std::min(n - done, in_block);
      std::memcpy(out + done, blocks_.front().get() + head_, k);
      head_ += k;
      done += k;
      size_ -= k;
      if (head_ == (blocks_.size() == 1 ? tail_ : Block)) {
        blocks_.pop_front();
        head_ = 0;
        if (blocks_.empty()) tail_ = 0;
      }
    }
    return done;
  }

  void Clear() {
    blocks_.clear();
    head_ = tail_ = size_ = 0;
  }

 private:
  static constexpr size_t Block = 64u << 10;
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  size_t head_ = 0;  // read position in the first block
  size_t tail_ = 0;  // fill of the last block
  size_t size_ = 0;
};

}  // namespace vl::quic::detail
