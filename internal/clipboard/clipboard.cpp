/*
 * Decides which texts may cross, converts their line ends, and keeps the watchers and the error
 * handler that a desktop's clipboard calls. An implementation hands its texts to publish and its
 * problems to report; both run the callbacks under mu_, the lock that Watch, Unwatch, OnError and
 * silence take too. Once silence has set silent_, neither delivers anything more.
 */
#include "clipboard/clipboard.h"

#include <fmt/format.h>

#include "base/format.h"

namespace vl::clipboard {

const Error ErrTooLarge = Error::Sentinel("clipboard: text over the 1 MiB limit");
const Error ErrNotText = Error::Sentinel("clipboard: not UTF-8 text");
const Error ErrEmpty = Error::Sentinel("clipboard: empty text");
const Error ErrClosed = Error::Sentinel("clipboard: closed");

Error Check(std::string_view text) {
  if (text.empty()) return ErrEmpty;
  // The size is tested before the decoding, so an oversized text is refused without a walk through
  // it.
  if (text.size() > MaxText) {
    return Error::Wrapped(
        fmt::format("clipboard: a text of {} bytes is over the 1 MiB limit ({} bytes)", text.size(), MaxText),
        ErrTooLarge);
  }
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = DecodeUTF8(text, i, cp);
    if (n == 0) {
      return Error::Wrapped(fmt::format("clipboard: the text is not UTF-8 (byte {} of {})", i + 1, text.size()),
                            ErrNotText);
    }
    if (cp == 0) {
      return Error::Wrapped(fmt::format("clipboard: the text holds a NUL character (byte {} of {})", i + 1,
                                        text.size()),
                            ErrNotText);
    }
    i += n;
  }
  return Error();
}

std::string ToLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // Just the CR directly before an LF is dropped: "a\r\r\nb" becomes "a\r\nb", so the result can
    // still hold a CR LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string ToCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

uint64_t Clipboard::Watch(WatchFn fn) {
  std::lock_guard lk(mu_);
  const uint64_t id = next_++;
  watchers_.emplace(id, std::move(fn));
  return id;
}

void Clipboard::Unwatch(uint64_t id) {
  std::lock_guard lk(mu_);
  watchers_.erase(id);
}

void Clipboard::OnError(std::function<void(const Error&)> fn) {
  std::lock_guard lk(mu_);
  onError_ = std::move(fn);
}

void Clipboard::publish(const std::string& text) {
  std::lock_guard lk(mu_);
  if (silent_) return;
  // A watcher that called Watch or Unwatch from here would lock mu_ a second time on the same
  // task, which std::mutex does not allow.
  for (auto& [_, fn] : watchers_) fn(text);
}

void Clipboard::report(const Error& err) {
  std::lock_guard lk(mu_);
  if (!silent_ && onError_) onError_(err);
}

void Clipboard::silence() {
  std::lock_guard lk(mu_);
  silent_ = true;
  watchers_.clear();
  onError_ = nullptr;
}

}  // namespace vl::clipboard
