/*
 * Shares the Windows clipboard's text through one task that polls the sequence number. Set checks
 * a text, leaves it in pending_ and wakes the task, which puts it on the clipboard with putText;
 * at each tick look reads what another program has copied. Both end in publish or report, called
 * with the task's own lock released. seq_ links the two: putText records the number its own change
 * produced, so look does not take that for news. Close stops and joins the task before it silences
 * the callbacks.
 */
#include "clipboard/winclipboard.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "win32/win32.h"

namespace vl::clipboard {
namespace {

using win32::Api;

class winClipboard final : public Clipboard {
 public:
  winClipboard(TimeSource& clock, Duration every, int tries) : clock_(clock), every_(every), tries_(tries) {}
  ~winClipboard() override { Close(); }

  void start() {
    // Read before the task starts: a text already on the clipboard then counts as handled, and
    // from here on the task alone touches seq_.
    seq_ = Api().GetClipboardSequenceNumber();
    task_ = std::thread([this] { run(); });
  }

  Error Set(std::string text) override {
    if (Error err = Check(text)) return err;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ErrClosed;
      // There is one slot, not a queue. The new gen_ tells the task that the text is new, and it
      // gets its full number of tries.
      pending_ = std::move(text);
      gen_++;
      failed_ = 0;
    }
    cv_.notify_all();
    return Error();
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    // Joined with mu_ released, as the task needs that lock to see closed_ and leave. If start
    // never got a thread going, there is nothing to join.
    if (task_.joinable()) task_.join();
    silence();
  }

 private:
  enum class put { done, busy, failed };
  void run();
  put putText(const std::string& text);
  void look();
  Error sysError(std::string_view what) const {
    return Errorf("clipboard: {}: {}", what, Api().ErrorText());
  }

  TimeSource& clock_;
  const Duration every_;
  const int tries_;

  // The task's own.
  win32::DWORD seq_ = 0;  // the sequence number of the last change handled

  // Separate from the base class's private mutex of the same name, which is held while callbacks
  // run.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::string> pending_;  // guarded by mu_
  uint64_t gen_ = 0;                    // guarded by mu_: counts Set calls
  int failed_ = 0;                      // guarded by mu_: tries of the pending text
  bool closed_ = false;                 // guarded by mu_
  std::thread task_;
};

void winClipboard::run() {
  std::unique_lock lk(mu_);
  TimePoint next = clock_.Now() + every_;
  uint64_t tried = gen_;  // the last Set tried at once
  while (!closed_) {
    // Wakes before the deadline for a close or for a Set not tried yet. A text that was tried and
    // found the clipboard busy does not count, or the loop would spin until the other program let
    // go.
    clock_.WaitUntil(cv_, lk, Context(), next, [&] { return closed_ || (pending_ && gen_ != tried); });
    if (closed_) break;
    const bool tick = clock_.Now() >= next;
    // Counted from now, not from the old deadline, so a late task does not make up for missed
    // looks in a burst.
    if (tick) next = clock_.Now() + every_;
    if (pending_ && (gen_ != tried || tick)) {
      tried = gen_;
      const uint64_t gen = gen_;
      // Copied because a Set may replace pending_ while the lock is released for putText.
      const std::string text = *pending_;
      lk.unlock();
      const put r = putText(text);
      lk.lock();
      // A different gen_ means that a Set came during putText: the result belongs to the older
      // text, and the newer one stays pending for the next turn.
      if (gen_ == gen) {
        if (r == put::busy && ++failed_ < tries_) {
          // Kept for the next look: another program has the clipboard open.
        } else {
          if (r == put::busy) {
            lk.unlock();
            report(Error("clipboard: another program kept the Windows clipboard open; the text to put there "
                         "was dropped"));
            lk.lock();
          }
          pending_.reset();
        }
      }
    }
    // The look comes after the put, so that a put made in this same tick has already brought seq_
    // up to date.
    if (tick) {
      lk.unlock();
      look();
      lk.lock();
    }
  }
}

winClipboard::put winClipboard::putText(const std::string& text) {
  win32::Procs& api = Api();
  const std::u16string units = win32::ToUTF16(ToCRLF(text));
  // One more unit for the closing zero: "a\nb" becomes the four units "a\r\nb", so 10 bytes are
  // asked for.
  const size_t bytes = (units.size() + 1) * sizeof(char16_t);
  win32::HGLOBAL mem = api.GlobalAlloc(win32::GMEM_MOVEABLE, bytes);
  if (!mem) {
    report(sysError("no memory for the text"));
    return put::failed;
  }
  void* p = api.GlobalLock(mem);
  if (!p) {
    report(sysError("no memory for the text"));
    api.GlobalFree(mem);
    return put::failed;
  }
  std::memcpy(p, units.data(), units.size() * sizeof(char16_t));
  std::memset(static_cast<char*>(p) + units.size() * sizeof(char16_t), 0, sizeof(char16_t));
  api.GlobalUnlock(mem);
  // The memory is filled before the clipboard is opened, which keeps the time it is held short. On
  // a failure from here on the memory is still ours and must be freed.
  if (!api.OpenClipboard(nullptr)) {
    api.GlobalFree(mem);
    return put::busy;
  }
  if (!api.EmptyClipboard()) {
    // The error text is taken first, since the calls that clean up could change what ErrorText
    // finds.
    Error err = sysError("cannot empty the Windows clipboard");
    api.CloseClipboard();
    api.GlobalFree(mem);
    report(err);
    return put::failed;
  }
  // Once taken, the memory is the clipboard's.
  if (!api.SetClipboardData(win32::CF_UNICODETEXT, mem)) {
    Error err = sysError("cannot put the text on the Windows clipboard");
    api.CloseClipboard();
    api.GlobalFree(mem);
    report(err);
    return put::failed;
  }
  api.CloseClipboard();
  seq_ = api.GetClipboardSequenceNumber();
  publish(text);
  return put::done;
}

void winClipboard::look() {
  win32::Procs& api = Api();
  const win32::DWORD seq = api.GetClipboardSequenceNumber();
  if (seq == seq_) return;
  if (!api.IsClipboardFormatAvailable(win32::CF_UNICODETEXT)) {
    seq_ = seq;  // no text: nothing to share
    return;
  }
  // Held open by another program: looked at again next time.
  if (!api.OpenClipboard(nullptr)) return;
  seq_ = seq;
  std::optional<std::string> text;
  size_t units = 0;
  if (win32::HANDLE h = api.GetClipboardData(win32::CF_UNICODETEXT)) {
    // The block's size bounds the search for the zero unit, in case the other program wrote none.
    const size_t most = api.GlobalSize(h) / sizeof(char16_t);
    if (const auto* p = static_cast<const char16_t*>(api.GlobalLock(h))) {
      while (units < most && p[units] != 0) units++;
      // Every unit is at least one byte of UTF-8: more units than the limit are
      // too many whatever they hold, and are not copied.
      if (units <= MaxText) text = win32::FromUTF16(p, units);
      api.GlobalUnlock(h);
    }
  }
  api.CloseClipboard();
  if (units > MaxText) {
    report(Error::Wrapped(fmt::format("clipboard: the text copied on this desktop ({} characters or more) is over "
                                      "the 1 MiB limit; it is not shared",
                                      units),
                          ErrTooLarge));
    return;
  }
  if (!text) return;
  std::string t = ToLF(*text);
  // The limit is tested again in bytes of UTF-8: 524289 units of U+00E9 pass the test above but
  // make 1048578 bytes.
  Error err = Check(t);
  if (Is(err, ErrEmpty)) return;
  if (Is(err, ErrTooLarge)) {
    report(Error::Wrapped(fmt::format("clipboard: the text copied on this desktop is over the 1 MiB limit "
                                      "({} bytes); it is not shared",
                                      t.size()),
                          ErrTooLarge));
    return;
  }
  if (err) {
    report(Error::Wrapped("clipboard: the text copied on this desktop is not shared: " + err.message(), err));
    return;
  }
  publish(t);
}

}  // namespace

Result<std::shared_ptr<Clipboard>> OpenWindows(const WindowsOptions& o) {
  // start calls this procedure straight away, and without it no change could be noticed.
  if (!Api().GetClipboardSequenceNumber) {
    return Errorf("clipboard: the Windows clipboard cannot be watched: the procedure {} is not available",
                  Api().GetClipboardSequenceNumber.name());
  }
  auto c = std::make_shared<winClipboard>(o.Clock ? *o.Clock : RealTime(),
                                          o.PollEvery > Duration::zero() ? o.PollEvery : std::chrono::milliseconds(200),
                                          o.SetTries > 0 ? o.SetTries : 1);
  try {
    c->start();
  } catch (const std::system_error& e) {
    return Errorf("clipboard: cannot start the task that watches the Windows clipboard: {}", e.what());
  }
  return std::shared_ptr<Clipboard>(std::move(c));
}

}  // namespace vl::clipboard
