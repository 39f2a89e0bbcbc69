#include "logsink/logsink.h"

#include <fmt/format.h>

#include "base/format.h"

namespace vl::logsink {

const Error ErrOutsideScreen = Error::Sentinel("logsink: pointer position outside the screen");

namespace {

// Kinds whose X and Y are a pointer position; key events carry none.
bool carriesPosition(uint8_t kind) {
  switch (kind) {
    case input::KindMove:
    case input::KindButtonDown:
    case input::KindButtonUp:
    case input::KindWheel:
    case input::KindWheelH:
      return true;
    default:
      return false;
  }
}

}  // namespace

Sink::Sink(std::shared_ptr<Logger> log) : log_(std::move(log)) {}

void Sink::SetScreen(int w, int h) {
  std::lock_guard lk(mu_);
  w_ = w;
  h_ = h;
}

Error Sink::Inject(const input::Input& in) {
  if (in.Kind < input::KindMove || in.Kind > input::KindWheelH) {
    return Errorf("logsink: unknown input kind {}", in.Kind);
  }
  {
    std::lock_guard lk(mu_);
    bool none = in.X == input::NoPosition && in.Y == input::NoPosition;
    if (w_ != 0 && carriesPosition(in.Kind) && !none &&
        (in.X < 0 || in.Y < 0 || in.X >= w_ || in.Y >= h_)) {
      return Error::Wrapped(fmt::format("{}: {},{} on a {}x{} screen", ErrOutsideScreen.message(),
                                        in.X, in.Y, w_, h_),
                            ErrOutsideScreen);
    }
    inputs_.push_back(in);
    if (inputs_.size() > Keep) inputs_.pop_front();
  }
  record(fmt::format("input op={} kind={} x={} y={} arg={}", in.OpID, in.Kind, in.X, in.Y, in.Arg));
  return Error();
}

Error Sink::InjectText(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    texts_.emplace_back(text);
    if (texts_.size() > Keep) texts_.pop_front();
  }
  record("text " + Quote(text));
  return Error();
}

// The log line goes out after the lock is released, so a slow log never holds up
// other injections; lines of two concurrent operations may therefore appear in
// another order than their entries in the lists.
void Sink::record(std::string line) {
  std::shared_ptr<Logger> log;
  {
    std::lock_guard lk(mu_);
    ++n_;
    last_ = line;
    log = log_;
  }
  if (log) log->Print("TEST INPUT: " + line);
}

uint64_t Sink::Count() const {
  std::lock_guard lk(mu_);
  return n_;
}

std::string Sink::Last() const {
  std::lock_guard lk(mu_);
  return last_;
}

std::vector<input::Input> Sink::Inputs() const {
  std::lock_guard lk(mu_);
  return {inputs_.begin(), inputs_.end()};
}

std::vector<std::string> Sink::Texts() const {
  std::lock_guard lk(mu_);
  return {texts_.begin(), texts_.end()};
}

Clipboard::Clipboard(std::shared_ptr<Logger> log) : log_(std::move(log)) {}

Error Clipboard::Set(std::string text) {
  if (Error err = clipboard::Check(text)) return err;
  std::lock_guard one(setMu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return clipboard::ErrClosed;
    text_ = text;
    ++n_;
  }
  if (log_) log_->Print(fmt::format("TEST CLIPBOARD: {} bytes {}", text.size(), Quote(text)));
  publish(text);
  return Error();
}

void Clipboard::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Waits for a Set in progress, whose watchers then have run.
  std::lock_guard one(setMu_);
  silence();
}

std::string Clipboard::Text() const {
  std::lock_guard lk(mu_);
  return text_;
}

uint64_t Clipboard::Count() const {
  std::lock_guard lk(mu_);
  return n_;
}

}  // namespace vl::logsink
