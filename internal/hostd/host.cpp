#include "hostd/host.h"

#include "hostd/platform.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/format.h"
#include "fsutil/platform.h"
#include "proto/proto.h"
#include "remote/codec.h"

namespace vl::hostd {
namespace {

// Swallows every line of a host built without a log.
class discard final : public Writer {
 public:
  Error Write(std::span<const uint8_t>) override { return Error(); }
};

std::string verdictReason(trust::Verdict v) {
  switch (v) {
    case trust::Verdict::Untrusted: return "untrusted";
    case trust::Verdict::BadCode: return "bad-code";
    case trust::Verdict::Locked: return "locked";
    default: return "refused";
  }
}

}  // namespace

Result<PatternBackendResult> PatternBackend(synth::Scene scene, int w, int h,
                                            std::shared_ptr<Logger> log) {
  auto src = synth::NewScene(scene, w, h);
  if (!src) return src.error();
  auto sink = std::make_shared<logsink::Sink>(log);
  sink->SetScreen(w, h);
  PatternBackendResult r;
  r.backend.Source = std::shared_ptr<tile::Source>(std::move(*src));
  r.backend.Injector = sink;
  r.backend.Name = "pattern";
  r.backend.W = w;
  r.backend.H = h;
  r.backend.DPI = 96;
  r.backend.SourceKind = "pattern";
  r.backend.InputKind = "log";
  r.backend.TestMode = true;
  r.clipboard = std::make_shared<logsink::Clipboard>(std::move(log));
  r.backend.Clipboard = r.clipboard;
  r.sink = std::move(sink);
  return r;
}

std::string peerFingerprint(const remote::Conn& conn) {
  auto* q = dynamic_cast<const quic::Conn*>(&conn);
  if (!q) return "";
  auto chain = q->PeerCertificates();
  if (chain.empty()) return "";
  return trust::Fingerprint(std::span<const uint8_t>(chain.front()));
}

std::pair<std::string, std::string> disconnectReason(const quic::CloseCause& cause,
                                                     const Error& err) {
  using Kind = quic::CloseCause::Kind;
  if (cause.kind == Kind::Application && !cause.remote) {
    if (cause.code == CloseReplaced) return {"replaced", ""};
    if (cause.code == CloseRevoked) return {"revoked", ""};
    if (cause.code == CloseUnverified) return {"unverified", ""};
  }
  if (err && Is(err, quic::ErrApplicationClose) && cause.kind == Kind::Application &&
      cause.remote && cause.code == 0) {
    return {"closed", ""};
  }
  if (Is(err, quic::ErrIdleTimeout) || cause.kind == Kind::IdleTimeout) {
    return {"timeout", "the viewer went silent"};
  }
  bool canceled = Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded) || Is(err, quic::ErrLocalCancel);
  if (err && !canceled && !Is(err, ErrEOF)) return {"error", err.message()};
  return {"closed", ""};
}

Result<std::shared_ptr<Host>> Host::New(std::shared_ptr<Emitter> em, Config cfg, ConnServer server) {
  if (!cfg.Backend.Source || !cfg.Backend.Injector) {
    return Error("hostd: the backend needs a source and an injector");
  }
  // Refused here, where the person starting the host sees it, rather than in
  // every viewer's session.
  if (!remote::ScreenFits(cfg.Backend.W, cfg.Backend.H)) {
    return Errorf("hostd: the screen {}x{} is outside what the protocol carries (at most {} px a side, {} px in all)",
                  cfg.Backend.W, cfg.Backend.H, proto::MaxPictureSide, proto::MaxPictureArea);
  }
  if (cfg.StateDir.empty()) return Error("hostd: a state directory is required");
  if (cfg.FPS < 1) cfg.FPS = DefaultFPS;
  if (cfg.FPS > MaxFPS) cfg.FPS = MaxFPS;
  if (!cfg.Log) {
    cfg.Log = std::make_shared<Logger>(std::make_shared<discard>(), "", Logger::Stamp::TimeOfDayMicros);
  }
  if (Error e = fsutil::MkdirAll(cfg.StateDir, 0700)) return Wrap(e, "hostd: state directory");
  auto id = trust::Identity(cfg.StateDir);
  if (!id) return Wrap(id.error(), "hostd: identity");
  auto rec = trust::OpenStoreRecovering(fsutil::Join(cfg.StateDir, "trusted.json"));
  if (!rec) return Wrap(rec.error(), "hostd: paired devices");
  if (!rec->quarantined.empty()) {
    cfg.Log->Printf("the paired-devices file was damaged and was set aside as {}; no devices are paired",
                    rec->quarantined);
    Event w;
    w.Event = "warning";
    w.Message = "the paired-devices file was damaged and was set aside as " + rec->quarantined;
    em->Emit(w);
  }
  auto policy = std::make_shared<trust::Policy>(rec->store, cfg.WallNow);
  policy->SetRequireAuth(!cfg.NoAuth);
  auto admission = std::make_shared<preAdmission>(policy, cfg.Time ? *cfg.Time : RealTime());
  auto ln = remote::listen(cfg.Listen, remote::HighestVersion, *id,
                           [admission](std::string_view addr, bool validated) {
                             return admission->admit(addr, validated);
                           });
  if (!ln) {
    return Error::Wrapped(fmt::format("hostd: listen on {}: {} (is another process using it?)",
                                      cfg.Listen, ln.error().message()),
                          ln.error());
  }

  std::shared_ptr<Host> h(new Host());
  h->em_ = std::move(em);
  h->log_ = cfg.Log;
  h->server_ = std::move(server);
  if (!h->server_.serve) h->server_.serve = remote::Serve;
  if (!h->server_.fingerprint) h->server_.fingerprint = peerFingerprint;
  h->id_ = std::move(*id);
  h->store_ = rec->store;
  h->policy_ = policy;
  h->admission_ = std::move(admission);
  h->ln_ = std::move(*ln);
  h->identity_ = h->id_.Fingerprint();
  h->started_ = Clock::now();
  h->sessions_ = std::make_shared<remote::Sessions>([policy] { return policy->RequireAuth(); });
  h->input_ = std::make_shared<remote::InputController>(cfg.Backend.Injector);
  h->input_->SetAllowWinL(cfg.AllowWinL);
  h->gate_ = std::make_shared<remote::Gate>(GateTotal, GatePerSource);
  h->dedup_ = std::make_shared<input::Dedup>();
  if (cfg.Backend.Clipboard && cfg.Clipboard != remote::ClipShare{}) {
    h->clipboard_ = cfg.Backend.Clipboard;
    h->clipShare_ = cfg.Clipboard;
  }
  h->fps_.store(cfg.FPS);
  if (cfg.Boost > cfg.FPS) {
    h->boost_ = std::make_shared<remote::Boost>();
    h->boost_->Active = std::min(cfg.Boost, MaxFPS);
  }
  h->cfg_ = std::move(cfg);
  return h;
}

Host::~Host() {
  if (startedRun_.load()) {
    cancel_();
    stopped_.Wait();
  }
  {
    // A host that never ran may still have had a window opened.
    std::lock_guard lk(handleMu_);
    endPairingWaiter();
  }
  // runner_ joins here.
}

void Host::Start(const Context& ctx) {
  std::call_once(startOnce_, [&] {
    std::tie(runCtx_, cancel_) = WithCancel(ctx);
    startedRun_.store(true);
    emit(ready());
    if (cfg_.Backend.TestMode) {
      Event w;
      w.Event = "warning";
      w.Message = "TEST MODE: synthetic screen and logged input; no screen capture or OS input";
      emit(w);
    }
    if (cfg_.NoAuth) {
      Event w;
      w.Event = "warning";
      w.Message = "open mode: anyone who can reach this host is let in without verification";
      emit(w);
    }
    if (clipboard_) {
      // What the desktop's clipboard holds that cannot cross: the person at the
      // host learns it from the log and the controller.
      clipboard_->OnError([this](const Error& err) {
        log_->Print(err.message());
        Event w;
        w.Event = "warning";
        w.Message = err.message();
        emit(w);
      });
    }
    runner_ = std::jthread([this] { run(); });
    // run calls the backend's Close before it ends, after which the backend calls
    // nothing, so the host outlives every call.
    if (cfg_.Backend.Watch) cfg_.Backend.Watch([this](Error err) { lose(std::move(err)); });
  });
}

void Host::lose(Error err) {
  bool first = false;
  {
    std::lock_guard lk(mu_);
    first = stopReason_.empty();
    if (first) {
      failure_ = err;
      // Closed here, before the run context ends: a session that saw the end
      // first would close with its own words, and the viewer would not learn why.
      for (auto& [_, c] : conns_) c->CloseWithError(CloseStopped, "host stopped: " + err.message());
    }
  }
  log_->Printf("the backend is gone: {}", err.message());
  if (first) Stop("backend-lost");
}

Error Host::Failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

void Host::Stop(std::string_view reason) {
  stopAsked_.store(true);
  {
    std::lock_guard lk(mu_);
    if (stopReason_.empty()) stopReason_ = std::string(reason);
  }
  if (startedRun_.load()) cancel_();
}

bool Host::Wait(std::optional<TimePoint> until, const Context& ctx) const {
  return stopped_.Wait(ctx, until);
}

std::string Host::Addr() const { return ln_->Addr(); }

Event Host::ready() const {
  Event e;
  e.Schema = ControlSchema;
  e.Event = "ready";
  e.Version = cfg_.Version;
  e.PID = ProcessID();
  e.Listen = Addr();
  e.Display = cfg_.Backend.Name;
  e.Width = cfg_.Backend.W;
  e.Height = cfg_.Backend.H;
  e.DPI = cfg_.Backend.DPI;
  e.Identity = identity_;
  e.FPS = fps_.load();
  e.Paired = static_cast<int64_t>(store_->Len());
  e.RequireAuth = policy_->RequireAuth();
  e.TestMode = cfg_.Backend.TestMode;
  e.Source = cfg_.Backend.SourceKind;
  e.InputMode = cfg_.Backend.InputKind;
  e.Clipboard = std::string(remote::ClipShareName(clipShare_));
  return e;
}

void Host::emit(const Event& ev) const {
  std::lock_guard lk(emitMu_);
  if (!emittedStopped_) em_->Emit(ev);
}

void Host::emitStopped(const Event& ev) const {
  std::lock_guard lk(emitMu_);
  if (emittedStopped_) return;
  emittedStopped_ = true;
  em_->Emit(ev);
}

void Host::run() {
  for (;;) {
    auto conn = ln_->Accept(runCtx_);
    if (!conn) break;
    startServe(std::shared_ptr<remote::Conn>(std::move(*conn)));
  }
  ln_->Close();
  {
    // A command being carried out finishes first; later ones are ignored.
    std::lock_guard lk(handleMu_);
    closing_ = true;
    endPairingWaiter();
  }
  // Every session ends before the backend is released and "stopped" is written,
  // so no session reports after it or lets go of keys through a closed injector.
  // A session stuck in the source or the injector must not hold the stop forever,
  // though: after StopWait the stop goes on without it.
  std::string reason;
  std::string why;
  std::vector<std::string> stuck;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    // A viewer is told why when it was not a person's choice.
    const std::string closing = failure_ ? "host stopped: " + failure_.message() : "host stopped";
    if (failure_) why = failure_.message();
    for (auto& [_, c] : conns_) c->CloseWithError(CloseStopped, closing);
    TimeSource& t = time();
    if (!t.WaitUntil(servedCv_, lk, Context(), t.Now() + StopWait, [&] { return serving_ == 0; })) {
      for (auto& [_, c] : conns_) stuck.push_back(c->RemoteAddr());
    }
    reason = stopReason_.empty() ? "shutdown" : stopReason_;
  }
  if (!stuck.empty()) {
    std::string who;
    for (const auto& a : stuck) who += (who.empty() ? "" : ", ") + a;
    log_->Printf("stopping without {} session(s) that did not end within {}: {}", stuck.size(),
                 FormatDuration(StopWait), who);
  }
  if (clipboard_) clipboard_->OnError(nullptr);
  if (cfg_.Backend.Close) cfg_.Backend.Close();
  Event e;
  e.Event = "stopped";
  e.Reason = reason;
  e.Message = why;
  emitStopped(e);
  stopped_.Fire();
}

void Host::startServe(std::shared_ptr<remote::Conn> conn) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) {
      conn->CloseWithError(CloseStopped, "host stopped");
      return;
    }
    conns_[conn.get()] = conn;
    ++serving_;
  }
  try {
    // The task may outlive the stop's wait, so it holds the host itself.
    std::thread([self = shared_from_this(), conn]() mutable {
      self->serve(conn);
      std::lock_guard lk(self->mu_);
      self->conns_.erase(conn.get());
      conn.reset();
      --self->serving_;
      self->servedCv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Counted out again, or the host's stop would wait for a session that never ran.
    log_->Printf("viewer {}: cannot start a session: {}", conn->RemoteAddr(), e.what());
    conn->CloseWithError(CloseStopped, "session ended");
    std::lock_guard lk(mu_);
    conns_.erase(conn.get());
    --serving_;
    servedCv_.notify_all();
  }
}

void Host::serve(std::shared_ptr<remote::Conn> conn) {
  const std::string addr = conn->RemoteAddr();
  const std::string fp = server_.fingerprint(*conn);
  auto connected = std::make_shared<std::atomic<bool>>(false);

  remote::Options o;
  o.FPS = cfg_.FPS;
  o.FPSFn = [this] { return captureFPS(); };
  o.IdleFPS = cfg_.Idle;
  o.IdleAfter = cfg_.IdleAfter;
  o.LossyQuality = cfg_.LossyQuality;
  o.UpdateBudget = cfg_.UpdateBudget;
  o.Clipboard = clipboard_;
  o.ClipboardShare = clipShare_;
  o.Check = [this](std::string_view f, std::string_view a, std::string_view p) { return check(f, a, p); };
  std::weak_ptr<remote::Conn> weak = conn;
  o.OnAuthed = [this, weak, addr, fp] {
    std::shared_ptr<remote::Conn> prev;
    {
      std::lock_guard lk(mu_);
      prev = std::move(active_);
      active_ = weak.lock();
      controller_ = addr;
      ctrlFP_ = fp;
    }
    if (prev && prev != active_) prev->CloseWithError(CloseReplaced, "replaced by a new viewer");
  };
  o.OnError = [this](const Error& e) { log_->Printf("session: {}", e.message()); };
  o.OnInput = [this] {
    inputs_.fetch_add(1);
    if (boost_) boost_->Touch();
  };
  o.OnFrame = [this](uint32_t, int) { frames_.fetch_add(1); };
  o.InputController = input_;
  o.Gate = gate_;
  o.Sessions = sessions_;
  o.HostName = remote::ComputerName();
  o.OnPeer = [this, connected, addr, fp](const remote::PeerInfo& p) {
    connected->store(true);
    Event e;
    e.Event = "connected";
    e.Addr = addr;
    e.Identity = fp;
    e.Name = p.Name;
    e.Protocol = p.Version;
    emit(e);
    log_->Printf("viewer {} connected (protocol {}, name {})", addr, p.Version, Quote(p.Name));
  };
  if (cfg_.Backend.Retarget) {
    o.OnSourceChanged = [this](int w, int h) { cfg_.Backend.Retarget(w, h); };
  }

  Error err = server_.serve(runCtx_, conn, cfg_.Backend.Source, cfg_.Backend.Injector, dedup_, std::move(o));
  {
    std::lock_guard lk(mu_);
    if (active_ == conn) {
      active_.reset();
      controller_.clear();
      ctrlFP_.clear();
    }
  }
  bool refused = Is(err, remote::ErrViewerRefused);
  if (!refused && connected->load()) {
    auto [reason, message] = disconnectReason(conn->Cause(), err);
    Event e;
    e.Event = "disconnected";
    e.Addr = addr;
    e.Reason = reason;
    e.Message = message;
    emit(e);
    log_->Printf("viewer {} disconnected: {}", addr, reason);
  } else if (err && !refused) {
    log_->Printf("viewer {}: {}", addr, err.message());
  }
}

trust::CheckResult Host::check(std::string_view fingerprint, std::string_view address,
                               std::string_view offered) {
  // What the policy does on its own (a device paired; the window closed by a
  // pairing or by too many wrong codes) has no event, so a person at a console
  // host learns it from the log.
  trust::CheckResult r;
  {
    // Held across the check while a window is open, so that a window closed by it
    // is never also reported as having run out. Only then: with no window open,
    // checks (a paired device's, above all) go on side by side.
    std::unique_lock lk(pairMu_, std::defer_lock);
    if (policy_->PairingOpen()) lk.lock();
    r = policy_->Check(fingerprint, address, offered);
    if (r.paired && !r.err) log_->Printf("paired a new device from {} ({})", address, fingerprint);
    if (r.closedWindow) {  // (also a window that opened during the check)
      if (!lk.owns_lock()) lk.lock();
      ++pairGen_;
      log_->Printf("pairing window closed: {}", r.paired ? "a device paired" : "too many wrong codes");
    }
  }
  if (r.closedWindow) pairCv_.notify_all();
  if (trust::Admitted(r.verdict)) return r;
  std::string reason = verdictReason(r.verdict);
  Event e;
  e.Event = "denied";
  e.Addr = std::string(address);
  e.Reason = reason;
  e.Identity = std::string(fingerprint);
  emit(e);
  log_->Printf("refused {}: {} ({}; {})", address, reason, fingerprint, policy_->Explain(offered));
  return r;
}

void Host::openPairing(std::string code, Duration d) {
  const TimePoint until = time().Now() + d;
  uint64_t gen = 0;
  {
    std::lock_guard lk(pairMu_);
    policy_->OpenPairing(std::move(code), d);
    gen = ++pairGen_;
    log_->Printf("pairing window open for {}", FormatDuration(d));
  }
  pairCv_.notify_all();
  // The previous window is no longer the current one, so its waiter ends at once.
  if (pairWaiter_.joinable()) pairWaiter_.join();
  try {
    pairWaiter_ = std::thread([this, gen, until] { awaitPairingEnd(gen, until); });
  } catch (const std::system_error& e) {
    // The window is open all the same; only the line at its end is missing.
    log_->Printf("cannot watch the pairing window's end: {}", e.what());
  }
}

void Host::cancelPairing() {
  {
    std::lock_guard lk(pairMu_);
    policy_->ClosePairing();
    ++pairGen_;
  }
  pairCv_.notify_all();
}

void Host::awaitPairingEnd(uint64_t gen, TimePoint until) {
  std::unique_lock lk(pairMu_);
  TimeSource& t = time();
  if (t.WaitUntil(pairCv_, lk, Context(), until, [&] { return pairQuit_ || pairGen_ != gen; })) return;
  // A stop that has begun but not yet reached the waiter still silences it:
  // the window does not close because the host goes away.
  if (stopAsked_.load() || (startedRun_.load() && runCtx_.Done())) return;
  log_->Print("pairing window closed: its time ran out");
}

void Host::endPairingWaiter() {
  {
    std::lock_guard lk(pairMu_);
    pairQuit_ = true;
  }
  pairCv_.notify_all();
  if (pairWaiter_.joinable()) pairWaiter_.join();
}

bool Host::kick(std::string_view fingerprint, uint64_t code, std::string_view reason) {
  std::lock_guard lk(mu_);
  if (!active_ || !(fingerprint.empty() || fingerprint == ctrlFP_)) return false;
  active_->CloseWithError(code, reason);
  return true;
}

int Host::captureFPS() const {
  int base = fps_.load();
  return boost_ ? boost_->RateAt(base) : base;
}

}  // namespace vl::hostd
