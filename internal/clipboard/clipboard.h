// The desktop's clipboard text as the host shares it: what a text must be to cross
// (UTF-8, no NUL, at most 1 MiB), the line ends it crosses with, and the Clipboard
// a desktop gives its sessions: Set makes a text the desktop's, and watchers hear
// of every text the desktop takes, whoever put it there. The desktops' own
// clipboards live beside it: the X11 CLIPBOARD selection (xclipboard.h) and the
// Windows clipboard (winclipboard.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::clipboard {

// The longest text that crosses, in bytes of UTF-8.
inline constexpr size_t MaxText = 1u << 20;

// Compare with vl::Is; the messages that wrap them say more.
extern const Error ErrTooLarge;  // "clipboard: text over the 1 MiB limit"
extern const Error ErrNotText;   // "clipboard: not UTF-8 text"
extern const Error ErrEmpty;     // "clipboard: empty text"
extern const Error ErrClosed;    // "clipboard: closed"

// Whether text may cross: 1 to MaxText bytes of valid UTF-8 without U+0000. The
// errors name the size or the first bad byte's position.
Error Check(std::string_view text);

// Texts cross with their lines ending in LF: ToLF turns each CR LF into LF, ToCRLF
// turns each LF not after a CR into CR LF (the Windows clipboard's form).
std::string ToLF(std::string_view text);
std::string ToCRLF(std::string_view text);

// A desktop's clipboard. Set and the watch calls may come from any task; watchers
// run on the clipboard's own task, one at a time, in the order the desktop took
// the texts.
class Clipboard {
 public:
  using WatchFn = std::function<void(const std::string& text)>;

  virtual ~Clipboard() = default;

  // Makes text (which passed Check) the desktop's clipboard text. The desktop takes
  // it on the clipboard's task soon after; the watchers hear of it then, as of any
  // other. A text given while an earlier one waits replaces it. ErrClosed after Close.
  virtual Error Set(std::string text) = 0;
  // Stops the clipboard's task and lets go of the desktop's clipboard; no watcher
  // or error handler runs once it has returned. Later calls do nothing.
  virtual void Close() = 0;

  // fn hears each text the desktop's clipboard takes from now on. It must be quick
  // and must not call back into the clipboard. The id is Unwatch's.
  uint64_t Watch(WatchFn fn);
  // fn does not run again once this returns (a call in progress is waited for).
  void Unwatch(uint64_t id);
  // Problems of the desktop's clipboard that no call returns: a text copied there
  // that cannot cross, a clipboard that cannot be opened. Same rules as a watcher.
  void OnError(std::function<void(const Error&)> fn);

 protected:
  // For the implementations' tasks.
  void publish(const std::string& text);
  void report(const Error& err);
  // After this no watcher and no error handler runs again (Close calls it).
  void silence();

 private:
  std::mutex mu_;  // held while a watcher or the error handler runs
  std::map<uint64_t, WatchFn> watchers_;
  uint64_t next_ = 1;
  std::function<void(const Error&)> onError_;
  bool silent_ = false;
};

}  // namespace vl::clipboard
