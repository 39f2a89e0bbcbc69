/*
 * Moves one clipboard text at a time over a connection: next cuts the queued text into pieces by
 * rising offset, and take appends them until the announced total is reached, then has the whole
 * text judged. The receiver keeps its buffer, total and two flags between calls and takes no lock.
 * The sender's state is shared under mu_, and offer wakes a writer blocked in wait, which then
 * calls next.
 */
#include "remote/clip.h"

#include <fmt/format.h>

namespace vl::remote {

clipReceiver::outcome clipReceiver::take(proto::ClipPiece&& p) {
  outcome o;
  if (p.Offset == 0) {
    open_ = false;
    dropping_ = false;
    buf_.clear();
    if (p.Total == 0 || p.Total > proto::MaxClipText) {
      dropping_ = true;
      o.err = p.Total == 0 ? Error("remote: a clipboard text of 0 bytes")
                           : Error::Wrapped(fmt::format("remote: a clipboard text of {} bytes is over the 1 MiB "
                                                        "limit ({} bytes)",
                                                        p.Total, proto::MaxClipText),
                                            clipboard::ErrTooLarge);
      return o;
    }
    open_ = true;
    total_ = p.Total;
  } else if (!open_) {
    if (!dropping_) o.err = Errorf("remote: a clipboard piece at byte {} of a text that never began", p.Offset);
    return o;
  } else if (p.Total != total_ || p.Offset != buf_.size()) {
    o.err = Errorf("remote: a clipboard piece at byte {} of {} where byte {} of {} was due", p.Offset, p.Total,
                   buf_.size(), total_);
    open_ = false;
    dropping_ = true;
    buf_.clear();
    return o;
  }
  // While open_ is set, buf_ is shorter than total_, so the subtraction cannot wrap. At 3 of 4
  // bytes one is left, and a piece of 2 is refused.
  if (p.Bytes.empty() || p.Bytes.size() > total_ - buf_.size()) {
    o.err = Errorf("remote: a clipboard piece of {} bytes at byte {} of a text of {}", p.Bytes.size(), p.Offset,
                   total_);
    open_ = false;
    dropping_ = true;
    buf_.clear();
    return o;
  }
  buf_ += p.Bytes;
  if (buf_.size() < total_) return o;
  open_ = false;
  std::string text = std::move(buf_);
  buf_.clear();
  // Judged only when whole, as a piece may end inside a UTF-8 character.
  if (Error err = clipboard::Check(text)) {
    o.err = err;
    return o;
  }
  o.text = std::move(text);
  return o;
}

bool clipSender::offer(std::string text) {
  {
    std::lock_guard lk(mu_);
    if (text.empty() || text == held_) return false;
    held_ = text;
    out_ = std::move(text);
    off_ = 0;
    sending_ = true;
  }
  cv_.notify_all();
  return true;
}

void clipSender::received(std::string text) {
  std::lock_guard lk(mu_);
  held_ = std::move(text);
}

std::optional<clipSender::piece> clipSender::next() {
  std::lock_guard lk(mu_);
  if (!sending_) return std::nullopt;
  piece p;
  p.total = static_cast<uint32_t>(out_.size());
  p.offset = static_cast<uint32_t>(off_);
  // offer refuses an empty text, so while sending_ is set at least one byte is left and no piece
  // goes out empty.
  const size_t n = std::min(proto::MaxClipPiece, out_.size() - off_);
  p.bytes = out_.substr(off_, n);
  off_ += n;
  if (off_ == out_.size()) {
    sending_ = false;
    out_.clear();
    out_.shrink_to_fit();
  }
  return p;
}

bool clipSender::wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  return ctx.Wait(cv_, lk, [&] { return sending_; });
}

}  // namespace vl::remote
