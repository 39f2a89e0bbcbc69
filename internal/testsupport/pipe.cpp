#include "testsupport/pipe.h"

#include <algorithm>
#include <cstring>

#include "base/context.h"

namespace vl::testsupport {

Error MemPipe::Write(std::span<const uint8_t> data) {
  {
    std::lock_guard lk(mu_);
    ++writes_;
    if (err_) return err_;
    if (closed_) return ErrClosed;
    buf_.insert(buf_.end(), data.begin(), data.end());
  }
  cv_.notify_all();
  return Error();
}

Result<size_t> MemPipe::Read(std::span<uint8_t> buf) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return off_ < buf_.size() || closed_ || err_; });
  if (off_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - off_);
    std::memcpy(buf.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    return n;
  }
  if (err_) return err_;
  return ErrEOF;
}

void MemPipe::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void MemPipe::CloseWithError(Error err, bool discard) {
  {
    std::lock_guard lk(mu_);
    err_ = err ? std::move(err) : ErrClosed;
    if (discard) {
      buf_.clear();
      off_ = 0;
    }
  }
  cv_.notify_all();
}

size_t MemPipe::Buffered() const {
  std::lock_guard lk(mu_);
  return buf_.size() - off_;
}

size_t MemPipe::Writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> NewPipePair() {
  auto ab = std::make_shared<MemPipe>();
  auto ba = std::make_shared<MemPipe>();
  return {std::make_shared<PipeEnd>(ba, ab), std::make_shared<PipeEnd>(ab, ba)};
}

}  // namespace vl::testsupport
