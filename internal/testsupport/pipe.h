// An in-memory duplex pipe that implements the byte-stream interface, for tests of
// the code that reads and writes streams.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace vl::testsupport {

// One direction of an in-memory pipe: an unbounded buffer with a writer end and a
// reader end. Safe from many threads.
class MemPipe {
 public:
  Error Write(std::span<const uint8_t> data);
  Result<size_t> Read(std::span<uint8_t> buf);
  // The reader sees the rest of the data, then ErrEOF.
  void CloseWrite();
  // The reader (after the buffered data, unless discard) and later writers see err.
  void CloseWithError(Error err, bool discard = false);
  size_t Buffered() const;
  // Counts Write calls, so tests can see that a message went out in one write.
  size_t Writes() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  bool closed_ = false;
  Error err_;
  size_t writes_ = 0;
};

// One end of a duplex in-memory connection made by NewPipePair.
class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<MemPipe> in, std::shared_ptr<MemPipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return in_->Read(buf); }
  Error Write(std::span<const uint8_t> data) override { return out_->Write(data); }
  // Ends this end's sending direction; the peer reads ErrEOF after the data.
  void CloseWrite() { out_->CloseWrite(); }
  MemPipe& in() { return *in_; }
  MemPipe& out() { return *out_; }

 private:
  std::shared_ptr<MemPipe> in_, out_;
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> NewPipePair();

}  // namespace vl::testsupport
