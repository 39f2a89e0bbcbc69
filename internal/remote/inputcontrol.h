// Viewer input on the host: the arbiter that lets only one session's input reach the
// desktop and makes sure nothing stays pressed when a viewer stops sending, the
// control-stream reader that applies inputs and answers them with receipts, and the
// receipt rule with its record of answered operations.
//
// Lock order, a rule of this codebase: the InputController's lock is always taken
// before the host's own lock (the admission callback OnAuthed runs under the
// controller's lock and takes the host's), never after. Code holding the host's lock
// must not call into the InputController.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "input/dedup.h"
#include "input/input.h"
#include "proto/proto.h"
#include "remote/codec.h"

namespace vl::remote {

extern const Error ErrInputNotActive;  // "remote: input session is not active"
extern const Error ErrKeyBlocked;      // "remote: this key combination is blocked on this host"
extern const Error ErrCannotType;      // "remote: this host cannot type text"
extern const Error ErrTooManyHeld;     // "remote: too many keys or buttons held down"

// Releases that failed wait in the controller for another try; at most this many.
inline constexpr size_t MaxStuck = 64;

// A session holds at most this many keys and, apart, this many buttons down. The
// bound keeps the work done under the host-wide input lock small whatever a viewer
// sends; real keyboards and mice come nowhere near it.
inline constexpr size_t MaxHeld = 256;

// Where a session's inputs and texts go: its sessionInputState, or a plainSink when
// the host has no InputController.
class inputSink {
 public:
  virtual ~inputSink() = default;
  virtual Error Inject(const proto::Input& in) = 0;
  virtual Error InjectText(std::string_view text) = 0;
};

// The sink without an arbiter: straight to the injector.
class plainSink final : public inputSink {
 public:
  explicit plainSink(std::shared_ptr<input::Injector> inj) : inj_(std::move(inj)) {}
  Error Inject(const proto::Input& in) override;
  // Fails with ErrCannotType unless the injector is also a TextInjector.
  Error InjectText(std::string_view text) override;

 private:
  std::shared_ptr<input::Injector> inj_;
};

class sessionInputState;

// The host-wide input arbiter, shared by all sessions. Its lock is held for every
// operation on input, so the injector is never called by two tasks at once and the
// active session cannot change in the middle of an input. It guards its own fields
// and the held keys, buttons and last-input time of every sessionInputState.
class InputController {
 public:
  using Now = std::function<TimePoint()>;

  // inj: the host's injector. now: the clock (Clock::now when not given).
  explicit InputController(std::shared_ptr<input::Injector> inj, Now now = nullptr);
  InputController(const InputController&) = delete;
  InputController& operator=(const InputController&) = delete;

  // Whether a viewer may type the Windows key with L (which locks the workstation).
  void SetAllowWinL(bool allow);

  // Releases that failed and wait for another try, oldest first.
  std::vector<proto::Input> Stuck() const;

 private:
  friend class sessionInputState;

  // Injects every stuck release again, in order; those that fail again stay, in order.
  void retryStuckLocked();
  void addStuckLocked(const proto::Input& in);

  mutable std::mutex mu_;
  const std::shared_ptr<input::Injector> inj_;
  input::TextInjector* const text_;  // inj_ as a TextInjector, or null
  sessionInputState* active_ = nullptr;
  std::vector<proto::Input> stuck_;  // at most MaxStuck
  bool allowWinL_ = false;
  const Now now_;
};

// One session's view of the arbiter: created inactive, made active when its viewer
// is admitted, and inactive again when another session activates or it releases
// itself on the way out. While inactive, every input and text fails with
// ErrInputNotActive. It remembers the keys and buttons its viewer holds down, so
// they can be let go when the viewer falls silent, is replaced or leaves.
class sessionInputState final : public inputSink {
 public:
  explicit sessionInputState(std::shared_ptr<InputController> c);
  // Lets go of whatever this state still holds if it is the active one.
  ~sessionInputState() override;
  sessionInputState(const sessionInputState&) = delete;
  sessionInputState& operator=(const sessionInputState&) = delete;

  // Makes this state the active one. The previously active state (if another)
  // first lets go of everything it holds; onAuthed (if given) then runs, still
  // under the controller's lock, so it must not call into the controller. Returns
  // the error of letting go of the previous state's input.
  Error Activate(const std::function<void()>& onAuthed);

  // Injects one input of the active session and keeps track of held keys and
  // buttons. Refused: ErrInputNotActive; ErrKeyBlocked for L pressed while a
  // Windows key is held (unless allowed); ErrTooManyHeld for the press of a key or
  // button not yet held when MaxHeld of its kind are (not injected); otherwise the
  // injector's error, with nothing recorded as held.
  Error Inject(const proto::Input& in) override;
  // Types a text for the active session: ErrInputNotActive, ErrCannotType, or the
  // injector's result.
  Error InjectText(std::string_view text) override;

  // When this state is active, holds something and has seen no input, text or
  // activation for at least idle: lets go and returns (true, the error of letting
  // go). Otherwise (false, no error).
  std::pair<bool, Error> ReleaseIfIdle(Duration idle);

  // When this state is active: lets go, leaves no state active and returns the
  // error of letting go. Otherwise does nothing.
  Error Release();

 private:
  friend class InputController;

  // Injects the release of every held button, then every held key, each last
  // pressed first; forgets them all either way. A failing release is queued for
  // another try (up to MaxStuck). Returns the errors, one message per line.
  Error releaseLocked();

  const std::shared_ptr<InputController> c_;
  // Guarded by c_->mu_. Held keys and buttons hold Arg values in press order,
  // without repeats, at most MaxHeld each.
  std::vector<int32_t> keys_;
  std::vector<int32_t> buttons_;
  TimePoint last_;
};

// The receipt status of an operation's result: applied, or why it failed
// (proto::StatusNoKey for input::ErrNoKey, StatusNotActive, StatusBlocked,
// StatusTooManyHeld, StatusCannotType for this file's errors), StatusFailed for
// any other error. Versions 0 and 1 send StatusFailed for every failure.
uint8_t StatusOf(const Error& err);

// Applies one operation and answers it. Op id 0: runs op and writes no receipt.
// Otherwise the status recorded for (device, opID) in dedup is used without running
// op again; when there is none, op runs and its status (StatusOf its result) is
// recorded. An error of op goes to refused (when set). The receipt goes out through
// the codec and the write's error is returned. dedup may be null: nothing is
// remembered.
Error runOp(Writer& w, const codec& c, input::Dedup* dedup, std::string_view device, uint64_t opID,
            const std::function<Error()>& op,
            const std::function<void(uint64_t opID, const Error&)>& refused = nullptr);

// The reader of a session's control stream, run in a task of its own for the whole
// session. Each ack's seq goes to onAck; inputs and texts first signal activity (when set), then
// go to sink through runOp, keyed in dedup by device, the viewer certificate's
// fingerprint; once one that a person expects to see an answer to on the screen
// (anything but a pointer move) has gone to the sink, applied is signalled (when
// set); clipboard pieces (version 2) go to onClip (dropped when it is not
// set). Later hellos and other types are ignored. Returns the error that ended
// it: reading the next message (vl::ErrEOF at the clean end of the stream) or writing
// a receipt. Errors of the operations themselves never end it; they become receipts.
// Operations that failed go to refused (when set) with their error, for the host's
// log.
Error readControl(ByteStream& stream, const codec& c, inputSink& sink, input::Dedup* dedup,
                  std::string_view device, const std::function<void(uint32_t seq)>& onAck,
                  const std::function<void()>& activity,
                  const std::function<void(uint64_t opID, const Error&)>& refused = nullptr,
                  const std::function<void()>& applied = nullptr,
                  const std::function<void(proto::ClipPiece&&)>& onClip = nullptr);

}  // namespace vl::remote
