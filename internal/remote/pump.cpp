// The picture pump: paced captures, change detection, one update in flight.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "proto/proto.h"
#include "remote/session.h"
#include "remote/session_internal.h"

namespace vl::remote {

const Error ErrScreenSize = Error::Sentinel("remote: screen size outside what the protocol carries");

bool ScreenFits(int w, int h) {
  return w >= 1 && h >= 1 && w <= static_cast<int>(proto::MaxPictureSide) &&
         h <= static_cast<int>(proto::MaxPictureSide) &&
         static_cast<uint64_t>(w) * static_cast<uint64_t>(h) <= proto::MaxPictureArea;
}

void pumpShared::post(bool pumpShared::*flag) {
  {
    std::lock_guard lk(mu);
    this->*flag = true;
  }
  cv.notify_all();
}

void pumpShared::readerStopped(Error err) {
  {
    std::lock_guard lk(mu);
    readerDone = true;
    readerErr = std::move(err);
  }
  cv.notify_all();
}

effortChooser::effortChooser(std::optional<tile::Effort> fixed)
    : fixed_(fixed.has_value()), effort_(fixed.value_or(tile::Effort::Fastest)) {}

void effortChooser::observe(Duration make, Duration ack) {
  if (fixed_) return;
  const int step = static_cast<int>(effort_);
  if (ack > make * upRatio) {
    downs_ = 0;
    if (++ups_ >= agreeing && step + 1 < tile::Efforts) {
      effort_ = static_cast<tile::Effort>(step + 1);
      ups_ = 0;
    }
  } else if (ack < make) {
    ups_ = 0;
    if (++downs_ >= agreeing && step > 0) {
      effort_ = static_cast<tile::Effort>(step - 1);
      downs_ = 0;
    }
  } else {
    ups_ = downs_ = 0;
  }
}

picturePump::picturePump(Env env, int w, int h) : env_(std::move(env)), chooser_(env_.opts->Effort) {
  base_ = env_.opts->FPS;
  encoder_.SetEffort(chooser_.effort());
  sizeTo(w, h);
}

void picturePump::sizeTo(int w, int h) {
  frame_ = tile::Frame(w, h);
  differ_.Reset();
  const size_t tiles = static_cast<size_t>(frame_.Tiles());
  pending_.assign(tiles, 0);
  pendingCount_ = 0;
  // Room for every tile, so that no list grows while pictures go out.
  changed_.reserve(tiles);
  sending_.reserve(tiles);
  flight_.idxs.reserve(tiles);
}

void picturePump::report(const Error& e) const {
  if (env_.opts->OnError) env_.opts->OnError(e);
}

Duration picturePump::period(int rate) {
  return Duration(std::chrono::nanoseconds(1000000000 / std::max(rate, 1)));
}

int picturePump::evaluate(TimePoint t) {
  const Options& o = *env_.opts;
  if (o.FPSFn) {
    const int r = o.FPSFn();
    if (r > 0) base_ = std::min(r, MaxFPS);
  }
  TimePoint lastActive = lastSent_;
  const int64_t in = env_.shared->lastInput.load();
  if (in != pumpShared::noInput) lastActive = std::max(lastActive, TimePoint(Duration(in)));
  if (o.IdleFPS > 0 && o.IdleFPS < base_ && t - lastActive >= o.IdleAfter) return o.IdleFPS;
  return base_;
}

void picturePump::Start() {
  const TimePoint t = now();
  lastSent_ = t;
  rate_ = evaluate(t);
  restartTimer(t);
}

Error picturePump::Run() {
  Start();
  for (;;) {
    if (std::optional<Error> end = Turn()) return *end;
  }
}

std::optional<Error> picturePump::Turn() {
  pumpShared& sh = *env_.shared;
  bool woke = false, readerDone = false;
  Error readerErr;
  {
    std::unique_lock lk(sh.mu);
    env_.clock->WaitUntil(sh.cv, lk, env_.ctx, nextTick_,
                          [&] { return sh.wake || sh.readerDone || sh.connEnded; });
    if (Error e = env_.ctx.Err()) return e;
    if (sh.connEnded) return Error();
    readerDone = sh.readerDone;
    readerErr = sh.readerErr;
    woke = sh.wake;
    sh.wake = false;
  }
  if (readerDone) {
    // A reader stopped by the end of the connection is the connection's end,
    // whose own notice may still be on its way.
    if (Is(readerErr, ErrEOF) || env_.conn->Cause().Ended()) return Error();
    return readerErr;
  }

  const TimePoint t = now();
  if (woke) {
    // Input raises the rate at once instead of at the next tick of a slow timer.
    const int r = evaluate(t);
    if (r <= rate_) return std::nullopt;
    rate_ = r;
    restartTimer(t);
  } else {
    if (t < nextTick_) return std::nullopt;
    const int r = evaluate(t);
    if (r != rate_) {
      rate_ = r;
      restartTimer(t);
    } else {
      // Like a ticker that holds one tick: ticks missed while busy are dropped, the
      // next comes at the first beat after now.
      const Duration p = period(rate_);
      nextTick_ += p * ((t - nextTick_) / p + 1);
    }
  }
  if (Error e = pass()) return e;
  return std::nullopt;
}

void picturePump::addPending(int i) {
  uint8_t& m = pending_[static_cast<size_t>(i)];
  if (!m) {
    m = 1;
    ++pendingCount_;
  }
}

void picturePump::dropFlight(bool reset) {
  if (!flight_.live) return;
  if (reset) flight_.st->CancelWrite(0);
  flight_.st.reset();
  flight_.live = false;
}

void picturePump::acknowledged() {
  // The ack's own arrival, unless the one on record is older than this update's
  // write (a test that acks by hand): then the pump's first sight of it.
  const TimePoint at(Duration(env_.shared->ackedAt.load()));
  const Duration ack = (at >= flight_.writeAt ? at : now()) - flight_.writeAt;
  chooser_.observe(flight_.made, ack);
  encoder_.SetEffort(chooser_.effort());
}

Error picturePump::sourceChanged() {
  auto [w, h] = env_.source->Size();
  if (!ScreenFits(w, h)) {
    return Error::Wrapped(fmt::format("screen {}x{} is outside what the protocol carries", w, h), ErrScreenSize);
  }
  if (w != frame_.W || h != frame_.H) {
    sizeTo(w, h);
    dropFlight(true);
  }
  if (env_.opts->OnSourceChanged) env_.opts->OnSourceChanged(w, h);
  return Error();
}

Error picturePump::pass() {
  const Options& o = *env_.opts;

  if (env_.input) {
    auto [released, err] = env_.input->ReleaseIfIdle(o.HeldInputIdle);
    if (released) {
      std::string msg = fmt::format(
          "let go of held input after {} without word from the viewer (release error: {})",
          FormatDuration(o.HeldInputIdle), err ? err.message() : "<nil>");
      report(err ? Error::Wrapped(std::move(msg), err) : Error(std::move(msg)));
    }
  }

  if (env_.refresher) {
    const TimePoint t = now();
    if (!lastRefresh_ || t - *lastRefresh_ >= o.RefreshEvery) {
      Result<bool> changed = env_.refresher->Refresh();
      lastRefresh_ = t;
      if (changed.ok() && *changed) {
        if (Error e = sourceChanged()) return e;
      }
    }
  }

  // While the last update is neither acknowledged nor overdue nothing new can go
  // out, so nothing is captured either: the capture after the ack is compared with
  // the picture that update carried and finds every change made meanwhile.
  if (flight_.live && flight_.seq > env_.shared->acked.load()) {
    if (now() - flight_.sentAt <= flight_.timeout) return Error();
    for (int i : flight_.idxs) addPending(i);  // overdue: its tiles go again
    dropFlight(true);
  } else if (flight_.live) {
    acknowledged();
  }
  dropFlight(false);

  const TimePoint grabAt = now();
  if (Error err = env_.source->Grab(frame_)) {
    if (!env_.refresher) return err;
    const TimePoint t = now();
    if (!pausedSince_) {
      pausedSince_ = t;
      report(Wrap(err, "capture paused"));
    }
    if (t - *pausedSince_ > o.GrabRetryFor) {
      return Error::Wrapped(fmt::format("capture did not recover within {}: {}",
                                        FormatDuration(o.GrabRetryFor), err.message()),
                            err);
    }
    Result<bool> changed = env_.refresher->Refresh();
    if (changed.ok() && *changed) return sourceChanged();
    return Error();
  }
  if (pausedSince_) {
    report(Error("capture resumed"));
    pausedSince_.reset();
  }

  // A source that filled a frame of another size broke its contract; the differ
  // refuses such a frame rather than read past it. The differ takes the picture by
  // a swap and hands back an older one for the next capture to overwrite.
  if (Error err = differ_.DiffSwap(frame_, changed_)) return err;
  for (int i : changed_) addPending(i);

  if (pendingCount_ == 0) return Error();

  sending_.clear();
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i]) sending_.push_back(static_cast<int>(i));
  }
  Result<std::span<uint8_t>> block =
      encoder_.EncodeWithHeadroom(proto::PictureHeaderSize, differ_.Last(), sending_);
  if (!block) return block.error();
  const Duration made = now() - grabAt;

  Result<std::shared_ptr<updateStream>> opened = env_.transport->openUpdate();
  if (!opened) return Error();  // no stream to be had now: the next wake or tick tries again
  std::shared_ptr<updateStream>& st = *opened;

  ++seq_;
  const auto header = proto::EncodePictureHeader(
      {seq_, static_cast<uint16_t>(frame_.W), static_cast<uint16_t>(frame_.H)});
  std::memcpy(block->data(), header.data(), header.size());
  const size_t payload = block->size() - proto::PictureHeaderSize;
  const Duration timeout =
      Duration(static_cast<int64_t>(payload) * (1000000000 / updateBytesPerSecond)) + o.AckTimeout;
  const TimePoint writeAt = now();
  st->SetWriteDeadline(writeAt + timeout);
  if (Error err = st->Write(*block)) {
    st->CancelWrite(0);  // the tiles stay pending; the seq is used up
    return Error();
  }
  // A close that fails means the stream or the connection has gone; the update then
  // goes overdue, or the session ends, like any other lost update.
  (void)st->Close();

  const TimePoint sent = now();
  lastSent_ = sent;
  if (const int r = evaluate(sent); r > rate_) {
    rate_ = r;
    restartTimer(sent);
  }
  if (o.OnFrame) o.OnFrame(seq_, static_cast<int>(payload));

  flight_.live = true;
  flight_.timeout = timeout;
  flight_.seq = seq_;
  flight_.st = std::move(st);
  flight_.sentAt = sent;
  flight_.made = made;
  flight_.writeAt = writeAt;
  std::swap(flight_.idxs, sending_);
  for (int i : flight_.idxs) pending_[static_cast<size_t>(i)] = 0;
  pendingCount_ = 0;
  return Error();
}

}  // namespace vl::remote
