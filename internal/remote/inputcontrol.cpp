#include "remote/inputcontrol.h"

#include <algorithm>

namespace vl::remote {

const Error ErrInputNotActive = Error::Sentinel("remote: input session is not active");
const Error ErrKeyBlocked = Error::Sentinel("remote: this key combination is blocked on this host");
const Error ErrCannotType = Error::Sentinel("remote: this host cannot type text");
const Error ErrTooManyHeld = Error::Sentinel("remote: too many keys or buttons held down");

namespace {

constexpr int32_t vkL = 0x4C;
constexpr int32_t vkLWin = 0x5B;
constexpr int32_t vkRWin = 0x5C;

// The virtual-key code of a key's Arg; bit 8 (extended key) and above don't count.
int32_t vkOf(int32_t arg) { return arg & 0xFF; }

// One error for several: their messages one per line. The first stays the cause,
// so a single error keeps its identity.
Error joinErrors(const std::vector<Error>& errs) {
  if (errs.empty()) return Error();
  if (errs.size() == 1) return errs.front();
  std::string msg;
  for (const Error& e : errs) {
    if (!msg.empty()) msg += '\n';
    msg += e.message();
  }
  return Error::Wrapped(std::move(msg), errs.front());
}

}  // namespace

// ---- plainSink ----

Error plainSink::Inject(const proto::Input& in) { return inj_->Inject(in); }

Error plainSink::InjectText(std::string_view text) {
  if (auto* t = dynamic_cast<input::TextInjector*>(inj_.get())) return t->InjectText(text);
  return ErrCannotType;
}

// ---- InputController ----

InputController::InputController(std::shared_ptr<input::Injector> inj, Now now)
    : inj_(std::move(inj)),
      text_(dynamic_cast<input::TextInjector*>(inj_.get())),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

void InputController::SetAllowWinL(bool allow) {
  std::lock_guard lk(mu_);
  allowWinL_ = allow;
}

std::vector<proto::Input> InputController::Stuck() const {
  std::lock_guard lk(mu_);
  return stuck_;
}

void InputController::retryStuckLocked() {
  if (stuck_.empty()) return;
  std::vector<proto::Input> still;
  for (const proto::Input& in : stuck_) {
    if (inj_->Inject(in)) still.push_back(in);
  }
  stuck_ = std::move(still);
}

void InputController::addStuckLocked(const proto::Input& in) {
  if (stuck_.size() < MaxStuck) stuck_.push_back(in);
}

// ---- sessionInputState ----

sessionInputState::sessionInputState(std::shared_ptr<InputController> c)
    : c_(std::move(c)), last_(c_->now_()) {}

sessionInputState::~sessionInputState() {
  // A session releases itself on its way out; this only keeps the controller from
  // pointing at a state that is gone (and the desktop from keeping its keys) when
  // that was skipped. There is nobody left to hear about a failed release.
  (void)Release();
}

Error sessionInputState::Activate(const std::function<void()>& onAuthed) {
  std::lock_guard lk(c_->mu_);
  c_->retryStuckLocked();
  last_ = c_->now_();
  Error err;
  if (c_->active_ != this) {
    if (c_->active_ != nullptr) err = c_->active_->releaseLocked();
    c_->active_ = this;
  }
  if (onAuthed) onAuthed();
  return err;
}

Error sessionInputState::Inject(const proto::Input& in) {
  std::lock_guard lk(c_->mu_);
  if (c_->active_ != this) return ErrInputNotActive;
  c_->retryStuckLocked();
  last_ = c_->now_();

  // Windows+L locks the workstation, which a remote viewer could not undo.
  if (!c_->allowWinL_ && in.Kind == proto::KindKeyDown && vkOf(in.Arg) == vkL &&
      std::any_of(keys_.begin(), keys_.end(), [](int32_t k) {
        return vkOf(k) == vkLWin || vkOf(k) == vkRWin;
      })) {
    return ErrKeyBlocked;
  }

  // A press of something not yet held must find room in its list before it goes
  // to the desktop, or the desktop would hold what this state cannot let go.
  std::vector<int32_t>* held = nullptr;
  bool press = false;
  switch (in.Kind) {
    case proto::KindKeyDown: press = true; [[fallthrough]];
    case proto::KindKeyUp: held = &keys_; break;
    case proto::KindButtonDown: press = true; [[fallthrough]];
    case proto::KindButtonUp: held = &buttons_; break;
    default: break;
  }
  const bool known = held && std::find(held->begin(), held->end(), in.Arg) != held->end();
  if (press && !known && held->size() >= MaxHeld) return ErrTooManyHeld;

  if (Error err = c_->inj_->Inject(in)) return err;

  if (press && !known) {
    held->push_back(in.Arg);
  } else if (held && !press && known) {
    held->erase(std::remove(held->begin(), held->end(), in.Arg), held->end());
  }
  return Error();
}

Error sessionInputState::InjectText(std::string_view text) {
  std::lock_guard lk(c_->mu_);
  if (c_->active_ != this) return ErrInputNotActive;
  c_->retryStuckLocked();
  last_ = c_->now_();
  if (c_->text_ == nullptr) return ErrCannotType;
  return c_->text_->InjectText(text);
}

std::pair<bool, Error> sessionInputState::ReleaseIfIdle(Duration idle) {
  std::lock_guard lk(c_->mu_);
  if (c_->active_ != this || (keys_.empty() && buttons_.empty())) return {false, Error()};
  if (c_->now_() - last_ < idle) return {false, Error()};
  return {true, releaseLocked()};
}

Error sessionInputState::Release() {
  std::lock_guard lk(c_->mu_);
  if (c_->active_ != this) return Error();
  Error err = releaseLocked();
  c_->active_ = nullptr;
  return err;
}

Error sessionInputState::releaseLocked() {
  std::vector<Error> errs;
  auto let = [&](const proto::Input& up) {
    if (Error err = c_->inj_->Inject(up)) {
      errs.push_back(std::move(err));
      c_->addStuckLocked(up);
    }
  };
  for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) {
    let(proto::Input{0, proto::KindButtonUp, proto::NoPosition, proto::NoPosition, *it});
  }
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
    let(proto::Input{0, proto::KindKeyUp, 0, 0, *it});
  }
  buttons_.clear();
  keys_.clear();
  return joinErrors(errs);
}

// ---- the control stream ----

uint8_t StatusOf(const Error& err) {
  if (!err) return proto::StatusApplied;
  if (Is(err, input::ErrNoKey)) return proto::StatusNoKey;
  if (Is(err, ErrInputNotActive)) return proto::StatusNotActive;
  if (Is(err, ErrKeyBlocked)) return proto::StatusBlocked;
  if (Is(err, ErrTooManyHeld)) return proto::StatusTooManyHeld;
  if (Is(err, ErrCannotType)) return proto::StatusCannotType;
  return proto::StatusFailed;
}

Error runOp(Writer& w, const codec& c, input::Dedup* dedup, std::string_view device, uint64_t opID,
            const std::function<Error()>& op, const std::function<void(uint64_t, const Error&)>& refused) {
  if (opID == 0) {
    // No receipt wanted, so nobody to tell but the host's log.
    if (Error err = op(); err && refused) refused(opID, err);
    return Error();
  }
  std::optional<uint8_t> status;
  if (dedup) status = dedup->Get(device, opID);
  if (!status) {
    Error err = op();
    status = StatusOf(err);
    if (err && refused) refused(opID, err);
    if (dedup) dedup->Put(device, opID, *status);
  }
  return c.writeReceipt(w, opID, *status);
}

Error readControl(ByteStream& stream, const codec& c, inputSink& sink, input::Dedup* dedup,
                  std::string_view device, const std::function<void(uint32_t seq)>& onAck,
                  const std::function<void()>& activity,
                  const std::function<void(uint64_t opID, const Error&)>& refused,
                  const std::function<void()>& applied,
                  const std::function<void(proto::ClipPiece&&)>& onClip) {
  for (;;) {
    Result<proto::Msg> msg = c.readClientMsg(stream);
    if (!msg) return msg.error();
    proto::Msg& m = *msg;
    if ((m.Type == proto::TypeInput || m.Type == proto::TypeText) && activity) activity();
    Error err;
    switch (m.Type) {
      case proto::TypeAck:
        onAck(m.Seq);
        break;
      case proto::TypeInput:
        err = runOp(stream, c, dedup, device, m.Input.OpID, [&] { return sink.Inject(m.Input); }, refused);
        if (applied && m.Input.Kind != proto::KindMove) applied();
        break;
      case proto::TypeText:
        err = runOp(stream, c, dedup, device, m.OpID, [&] { return sink.InjectText(m.Text); }, refused);
        if (applied) applied();
        break;
      case proto::TypeClip:
        if (onClip) onClip(std::move(m.Clip));
        break;
      default:  // a later hello, or a type this reader has no use for
        break;
    }
    if (err) return err;
  }
}

}  // namespace vl::remote
