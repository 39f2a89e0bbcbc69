// The picture pump: paced captures, change detection, one update in flight.
#include <algorithm>
#include <bit>
#include <cmath>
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
  quality_ = env_.opts->LossyQuality;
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
  if (env_.version >= 2) {
    for (flight& f : more_) f.st->CancelWrite(0);
    more_.clear();
    hist_.assign(tiles, 0);
    lastChange_.assign(tiles, TimePoint());
    lossy_.assign(tiles, 0);
    viewerValid_ = false;
  }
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
    // A key's answer is captured soon after it, not at the next beat.
    if (const int64_t at = sh.promptAt.exchange(0); at != 0 && TimePoint(Duration(at)) < nextTick_) {
      nextTick_ = std::max(t, TimePoint(Duration(at)));
    }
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
  // Version 2 keeps a few updates in flight, as many as the link holds.
  if (env_.version >= 2) {
    if (!pipelineRoom()) return Error();
  } else if (flight_.live && flight_.seq > env_.shared->acked.load()) {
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
  if (env_.version >= 2) return passV2(grabAt);
  for (int i : changed_) addPending(i);

  if (pendingCount_ == 0) return Error();

  sending_.clear();
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i]) sending_.push_back(static_cast<int>(i));
  }
  Result<std::span<uint8_t>> block =
      encoder_.EncodeWithHeadroom(proto::PictureHeaderSize, differ_.Last(), sending_);
  if (!block) return block.error();
  send(*block, now() - grabAt);
  return Error();
}

bool picturePump::send(std::span<uint8_t> block, Duration made) {
  const Options& o = *env_.opts;
  Result<std::shared_ptr<updateStream>> opened = env_.transport->openUpdate();
  if (!opened) return false;  // no stream to be had now: the next wake or tick tries again
  std::shared_ptr<updateStream>& st = *opened;

  ++seq_;
  const auto header = proto::EncodePictureHeader(
      {seq_, static_cast<uint16_t>(frame_.W), static_cast<uint16_t>(frame_.H)});
  std::memcpy(block.data(), header.data(), header.size());
  const size_t payload = block.size() - proto::PictureHeaderSize;
  const Duration timeout =
      Duration(static_cast<int64_t>(payload) * (1000000000 / updateBytesPerSecond)) + o.AckTimeout;
  const TimePoint writeAt = now();
  st->SetWriteDeadline(writeAt + timeout);
  if (Error err = st->Write(block)) {
    st->CancelWrite(0);  // the tiles stay pending; the seq is used up
    return false;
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

  flight_.bytes = payload;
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
  return true;
}

Error picturePump::passV2(TimePoint grabAt) {
  const Options& o = *env_.opts;
  const size_t tiles = pending_.size();

  // What the viewer holds exactly, before this picture's changes count: copies
  // may read only those tiles of the previous picture (frame_ after the swap). A
  // pending tile may belong to an update the viewer never applied. Tiles of
  // updates still in flight serve: the viewer applies updates in order, and when
  // one is reset every later one is reset with it.
  usable_.assign(tiles, 0);
  if (viewerValid_) {
    for (size_t i = 0; i < tiles; i++) usable_[i] = !pending_[i] && !lossy_[i];
  }
  for (uint8_t& h : hist_) h = static_cast<uint8_t>(h << 1);
  for (int i : changed_) {
    hist_[static_cast<size_t>(i)] |= 1;
    lastChange_[static_cast<size_t>(i)] = grabAt;
    addPending(i);
  }
  // Lossy tiles that have stayed still go again exactly: after RefineAfter, or at
  // once when nothing else waits and they did not change in this capture.
  const bool quiet = pendingCount_ == 0;
  for (size_t i = 0; i < tiles; i++) {
    if (!lossy_[i] || pending_[i]) continue;
    if (grabAt - lastChange_[i] >= o.RefineAfter || (quiet && (hist_[i] & 1) == 0)) addPending(static_cast<int>(i));
  }
  if (pendingCount_ == 0) return Error();

  sending_.clear();
  for (size_t i = 0; i < tiles; ++i) {
    if (pending_[i]) sending_.push_back(static_cast<int>(i));
  }
  // The finder takes the copied tiles out of its list; the update stays
  // responsible for all of them.
  exact_ = sending_;
  copies_.clear();
  if (viewerValid_) finder_.Find(frame_, differ_.Last(), usable_, exact_, copies_);
  // In motion: changed now and in at least one of the two captures before.
  lossyList_.clear();
  if (o.LossyQuality > 0) {
    std::erase_if(exact_, [&](int i) {
      const uint8_t h = hist_[static_cast<size_t>(i)];
      const bool moving = (h & 1) && std::popcount(static_cast<unsigned>(h & 7)) >= 2;
      if (moving) lossyList_.push_back(i);
      return moving;
    });
  }
  tile::EncoderV2::Input in{copies_, exact_, lossyList_, quality_, smearHard_};
  Result<tile::EncoderV2::Output> out = encoderV2_.Encode(proto::PictureHeaderSize, differ_.Last(), in);
  if (!out) return out.error();
  const size_t payload = out->block.size() - proto::PictureHeaderSize;
  const std::span<const int> sentLossy = out->sentLossy;
  if (!send(out->block, now() - grabAt)) return Error();
  // The lossy marks follow what this update leaves in the viewer: exact
  // everywhere it writes except where JPEG went.
  for (int i : flight_.idxs) lossy_[static_cast<size_t>(i)] = 0;
  for (int i : sentLossy) lossy_[static_cast<size_t>(i)] = 1;
  viewerValid_ = true;
  avgUpdate_ = avgUpdate_ > 0 ? 0.8 * avgUpdate_ + 0.2 * static_cast<double>(payload) : static_cast<double>(payload);
  more_.push_back(std::move(flight_));
  flight_ = flight{};
  if (!spareIdxs_.empty()) {
    flight_.idxs = std::move(spareIdxs_.back());
    spareIdxs_.pop_back();
  }
  flight_.idxs.reserve(tiles);

  // The quality follows the budget: a lossy update that went over it steps down,
  // one well under it steps back up towards the highest quality allowed.
  // Over the budget at the lowest quality, hard-edged tiles go lossy too: a link
  // that slow gets motion at low fidelity rather than few pictures, and the
  // refinement makes them exact once they stand still.
  if (!sentLossy.empty()) {
    const int64_t budget = updateBudget();
    if (static_cast<int64_t>(payload) > budget) {
      if (quality_ == MinLossyQuality) smearHard_ = true;
      quality_ = std::max(MinLossyQuality, quality_ - 10);
    } else if (static_cast<int64_t>(payload) < budget / 2) {
      if (smearHard_) {
        smearHard_ = false;
      } else {
        quality_ = std::min(o.LossyQuality, quality_ + 5);
      }
    }
  }
  return Error();
}

int64_t picturePump::updateBudget() const {
  const Options& o = *env_.opts;
  if (o.UpdateBudget > 0) return o.UpdateBudget;
  // What crosses the link in one capture interval, by the transport's measure.
  const quic::Conn::PathStats p = env_.transport->path();
  if (p.DeliveryRate == 0) return DefaultUpdateBudget;
  return std::max<int64_t>(MinUpdateBudget, static_cast<int64_t>(p.DeliveryRate) / std::max(rate_, 1));
}

void picturePump::chooseDepth() {
  const Options& o = *env_.opts;
  if (o.Pipeline > 0) {
    depth_ = std::min(o.Pipeline, MaxPipeline);
    return;
  }
  // Enough updates to cover the link's bandwidth-delay product at the size they
  // have been of late, and one more to be on its way while the first is acked.
  // The round trip is the path's least: the smoothed one includes the queue that
  // our own pictures build at the link, and sizing the depth by it would only
  // deepen that queue, which inputs' receipts wait in too.
  const quic::Conn::PathStats p = env_.transport->path();
  const Duration rtt = p.MinRTT > Duration::zero() ? p.MinRTT : p.SmoothedRTT;
  if (p.DeliveryRate == 0 || rtt <= Duration::zero() || avgUpdate_ <= 0) {
    depth_ = 1;
    return;
  }
  const double bdp = static_cast<double>(p.DeliveryRate) * std::chrono::duration<double>(rtt).count();
  depth_ = std::clamp(1 + static_cast<int>(std::ceil(bdp / avgUpdate_)), 1, MaxPipeline);
}

bool picturePump::pipelineRoom() {
  const uint32_t acked = env_.shared->acked.load();
  const TimePoint t = now();
  // A retired update's tile list is kept for a later one, so that updates in
  // flight allocate nothing once there have been as many as the depth.
  auto retire = [this](flight& f) {
    f.idxs.clear();
    spareIdxs_.push_back(std::move(f.idxs));
  };
  while (!more_.empty() && more_.front().seq <= acked) {
    retire(more_.front());
    more_.pop_front();
  }
  // An overdue update is reset and its tiles go again; the viewer skips a reset
  // stream. The updates behind it may copy from what it wrote, so they go with it.
  auto overdue = std::find_if(more_.begin(), more_.end(), [t](const flight& f) { return t - f.sentAt > f.timeout; });
  for (auto it = overdue; it != more_.end(); ++it) {
    it->st->CancelWrite(0);
    for (int i : it->idxs) addPending(i);
    retire(*it);
  }
  more_.erase(overdue, more_.end());
  chooseDepth();
  if (more_.empty()) return true;
  // Another update goes only while those in flight are small together: each is
  // then sent whole, lowest first, within its stream's receive window, before a
  // later one can take the connection's window; only the newest may be large.
  size_t bytes = 0;
  for (const flight& f : more_) bytes += f.bytes;
  return static_cast<int>(more_.size()) < depth_ && bytes < pipelineBytes;
}
}  // namespace vl::remote
