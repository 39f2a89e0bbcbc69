// One viewer session from the accepted connection to its end: the gate, the hello,
// admission, the welcome, then the control reader beside the picture pump.
#include <system_error>
#include <thread>

#include "clipboard/clipboard.h"
#include "remote/clip.h"
#include "remote/codec.h"
#include "remote/ending.h"
#include "remote/session.h"
#include "remote/session_internal.h"

namespace vl::remote {

const Error ErrViewerRefused = Error::Sentinel("remote: viewer refused");
const Error ErrExpectedHello = Error::Sentinel("remote: expected hello");

namespace {

// The control stream once two tasks write on it (the reader's receipts, the
// clipboard's pieces): each message goes out whole before the next begins.
class sharedControl final : public ByteStream {
 public:
  explicit sharedControl(controlStream& s) : s_(s) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    return s_.Write(data);
  }

 private:
  controlStream& s_;
  std::mutex mu_;
};

uint64_t refusalCode(trust::Verdict v) {
  switch (v) {
    case trust::Verdict::BadCode: return CloseBadCode;
    case trust::Verdict::Locked: return CloseLocked;
    default: return CloseUntrusted;
  }
}

class session {
 public:
  session(const Context& ctx, std::shared_ptr<Conn> conn, sessionTransport& t,
          std::shared_ptr<tile::Source> source, std::shared_ptr<input::Injector> injector,
          std::shared_ptr<input::Dedup> dedup, Options opts)
      : ctx_(ctx),
        conn_(std::move(conn)),
        t_(t),
        source_(std::move(source)),
        injector_(std::move(injector)),
        dedup_(std::move(dedup)),
        opts_(std::move(opts)),
        clock_(opts_.Time ? *opts_.Time : RealTime()),
        shared_(std::make_shared<pumpShared>()) {}

  Error run() {
    Error err = serve();
    // Nothing the viewer can change: it is told why rather than only that the
    // session ended.
    if (Is(err, ErrScreenSize) && closeArmed_) refuse(CloseEnded, err.message());
    wayOut();
    return err;
  }

 private:
  Error serve();
  void startReader();
  void startClipboard();
  void takeClip(proto::ClipPiece&& p);
  void wayOut();
  void report(const Error& e) const {
    if (opts_.OnError) opts_.OnError(e);
  }
  void refuse(uint64_t code, std::string_view reason) {
    closeArmed_ = false;
    conn_->CloseWithError(code, reason);
  }

  const Context ctx_;
  const std::shared_ptr<Conn> conn_;
  sessionTransport& t_;
  const std::shared_ptr<tile::Source> source_;
  const std::shared_ptr<input::Injector> injector_;
  const std::shared_ptr<input::Dedup> dedup_;
  const Options opts_;
  TimeSource& clock_;
  const std::shared_ptr<pumpShared> shared_;

  // Acquired on the way in, let go of by wayOut. The reader uses the fingerprint,
  // the control stream, the codec and the sink until wayOut has joined it.
  bool closeArmed_ = true;
  std::function<void()> releaseGate_;
  std::function<void()> leaveSessions_;
  std::string fingerprint_;
  std::shared_ptr<controlStream> control_;
  const codec* codec_ = nullptr;
  std::unique_ptr<sessionInputState> inputState_;
  std::unique_ptr<plainSink> plain_;
  inputSink* sink_ = nullptr;
  std::unique_ptr<sharedControl> shared_control_;
  std::thread reader_;

  // The clipboard's ways the welcome granted; the text going to the viewer and
  // the task that writes it, the host clipboard's watch that feeds it; the text
  // coming from the viewer (the reader's alone).
  bool clipToViewer_ = false;
  bool clipFromViewer_ = false;
  bool clipRefusedTold_ = false;
  std::shared_ptr<clipSender> clipOut_;
  uint64_t clipWatch_ = 0;
  Canceler stopClipWriter_;
  std::thread clipWriter_;
  clipReceiver clipIn_;
};

Error session::serve() {
  const std::string address = conn_->RemoteAddr();
  if (opts_.Gate) {
    auto [release, ok] = opts_.Gate->Enter(address);
    if (!ok) {
      refuse(CloseGateFull, "too many connections waiting");
      return ErrViewerRefused;
    }
    releaseGate_ = std::move(release);
  }

  if (auto certs = t_.peerCertificates(); !certs.empty()) {
    fingerprint_ = trust::Fingerprint(std::span<const uint8_t>(certs.front()));
  }

  {
    auto [waitCtx, stopWaiting] = clock_.WithTimeout(ctx_, controlStreamWait);
    Result<std::shared_ptr<controlStream>> cs = t_.acceptControl(waitCtx);
    stopWaiting();
    if (!cs) return cs.error();
    control_ = std::move(*cs);
  }

  Result<const codec*> c = codecFor(t_.alpn());
  if (!c) return c.error();
  codec_ = *c;

  control_->SetReadDeadline(clock_.Now() + helloWait);
  Result<proto::Msg> hello = codec_->readClientMsg(*control_);
  if (!hello) return hello.error();
  if (hello->Type != proto::TypeHello) return ErrExpectedHello;
  control_->SetReadDeadline(std::nullopt);

  trust::Verdict verdict = trust::Verdict::Untrusted;
  std::chrono::nanoseconds lockedFor{0};
  if (!fingerprint_.empty() && opts_.Check) {
    trust::CheckResult r = opts_.Check(fingerprint_, address, hello->Password);
    if (r.err) report(r.err);
    verdict = r.verdict;
    lockedFor = r.lockedFor;
  }
  // The gate counts connections waiting for a decision, not admitted sessions.
  if (releaseGate_) releaseGate_();
  if (!trust::Admitted(verdict)) {
    // A viewer of version 2 also learns how long its address stays locked out.
    refuse(refusalCode(verdict), RefusalReason(codec_->version(), lockedFor));
    return ErrViewerRefused;
  }

  if (opts_.Sessions) {
    auto [remove, ok] = opts_.Sessions->add(conn_, verdict == trust::Verdict::Unverified);
    if (!ok) {
      refuse(CloseStrict, "host requires verification");
      return ErrViewerRefused;
    }
    leaveSessions_ = std::move(remove);
  }

  if (opts_.InputController) {
    inputState_ = std::make_unique<sessionInputState>(opts_.InputController);
    if (Error e = inputState_->Activate(opts_.OnAuthed)) report(e);
    sink_ = inputState_.get();
  } else {
    plain_ = std::make_unique<plainSink>(injector_);
    sink_ = plain_.get();
    if (opts_.OnAuthed) opts_.OnAuthed();
  }

  auto* refresher = dynamic_cast<tile::Refresher*>(source_.get());
  auto* cursor = dynamic_cast<tile::CursorSetter*>(source_.get());
  // A screen that changed while no viewer was connected shows here first; the
  // injector has to hear of it, or every click lands at the old geometry.
  bool changedAtStart = false;
  if (refresher) {
    Result<bool> r = refresher->Refresh();
    changedAtStart = r.ok() && *r;
  }
  if (cursor) cursor->SetCursorVisible(codec_->version() >= 1 && hello->Caps.Has(proto::CapCursor));

  auto [w, h] = source_->Size();
  if (!ScreenFits(w, h)) {
    return Error::Wrapped(
        fmt::format("screen {}x{} is outside what the protocol carries (at most {} px a side, {} px in all)",
                    w, h, proto::MaxPictureSide, proto::MaxPictureArea),
        ErrScreenSize);
  }
  if (changedAtStart && opts_.OnSourceChanged) opts_.OnSourceChanged(w, h);

  if (opts_.OnPeer) opts_.OnPeer(PeerInfo{codec_->version(), hello->Name, hello->Caps});

  proto::Caps caps = opts_.Caps | proto::CapWheelH;
  if (dynamic_cast<input::TextInjector*>(injector_.get())) caps |= proto::CapText;
  if (refresher) caps |= proto::CapResize;
  if (cursor) caps |= proto::CapCursor;
  // The clipboard crosses a way the host allows and the viewer asked for.
  if (codec_->version() >= 2 && opts_.Clipboard) {
    clipToViewer_ = opts_.ClipboardShare.ToViewer && hello->Caps.Has(proto::CapClipToViewer);
    clipFromViewer_ = opts_.ClipboardShare.FromViewer && hello->Caps.Has(proto::CapClipFromViewer);
  }
  if (clipToViewer_) caps |= proto::CapClipToViewer;
  if (clipFromViewer_) caps |= proto::CapClipFromViewer;
  proto::WelcomeV1 welcome{static_cast<uint16_t>(codec_->version()), caps, static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                           opts_.HostName};
  if (Error e = codec_->writeWelcome(*control_, welcome)) return e;

  t_.onEnded([sh = shared_] { sh->post(&pumpShared::connEnded); });
  shared_control_ = std::make_unique<sharedControl>(*control_);
  if (clipToViewer_) clipOut_ = std::make_shared<clipSender>();
  try {
    startReader();
  } catch (const std::system_error& e) {
    return Errorf("remote: cannot start the control reader: {}", e.what());
  }
  if (clipToViewer_) {
    try {
      startClipboard();
    } catch (const std::system_error& e) {
      return Errorf("remote: cannot start the clipboard's writer: {}", e.what());
    }
  }

  picturePump::Env env;
  env.ctx = ctx_;
  env.clock = &clock_;
  env.shared = shared_;
  env.source = source_.get();
  env.refresher = refresher;
  env.transport = &t_;
  env.conn = conn_.get();
  env.input = inputState_.get();
  env.opts = &opts_;
  env.version = codec_->version();
  picturePump pump(std::move(env), w, h);
  return pump.Run();
}

void session::startReader() {
  reader_ = std::thread([this] {
    auto activity = [this] {
      shared_->lastInput.store(clock_.Now().time_since_epoch().count());
      if (opts_.OnInput) opts_.OnInput();
      shared_->post(&pumpShared::wake);
    };
    auto onAck = [this](uint32_t seq) {
      // The time first: the pump that sees the seq then finds its time.
      shared_->ackedAt.store(clock_.Now().time_since_epoch().count());
      shared_->acked.store(seq);
    };
    // Why an input failed goes to the host's log (the receipt of a version-0 or 1
    // viewer cannot say); a viewer sending many that fail is not logged past a few.
    int logged = 0;
    auto refused = [this, &logged](uint64_t op, const Error& e) {
      constexpr int most = 20;
      if (logged > most) return;
      if (++logged > most) {
        report(Error("further inputs this viewer sends that fail are not logged"));
        return;
      }
      report(Wrap(e, fmt::format("input {} not applied", op)));
    };
    // A key or a click is answered on the screen within a few milliseconds; the
    // capture after it comes then, not at the next beat of the rate, which is
    // up to a whole interval away.
    auto applied = [this] {
      shared_->promptAt.store((clock_.Now() + InputSettle).time_since_epoch().count());
      shared_->post(&pumpShared::wake);
    };
    Error err = readControl(*shared_control_, *codec_, *sink_, dedup_.get(), fingerprint_, onAck,
                            activity, refused, applied,
                            [this](proto::ClipPiece&& p) { takeClip(std::move(p)); });
    shared_->readerStopped(std::move(err));
  });
}

// The host's texts go out from now on, each in pieces, one text at a time: a new
// one replaces what is left of an unfinished one. Between pieces the reader's
// receipts may go.
void session::startClipboard() {
  auto [ctx, cancel] = WithCancel(ctx_);
  stopClipWriter_ = cancel;
  clipWriter_ = std::thread([this, ctx = ctx] {
    while (clipOut_->wait(ctx)) {
      while (std::optional<clipSender::piece> p = clipOut_->next()) {
        // A failed write is the connection's end, which ends the session anyway.
        if (codec_->writeClip(*shared_control_, true, p->total, p->offset, p->bytes)) return;
      }
    }
  });
  // The wire's rules hold whichever desktop the text came from.
  clipWatch_ = opts_.Clipboard->Watch([out = clipOut_](const std::string& text) {
    std::string t = clipboard::ToLF(text);
    if (!clipboard::Check(t)) out->offer(std::move(t));
  });
}

// On the reader's task. A refused text is reported and the session goes on: the
// clipboard is no reason to end it.
void session::takeClip(proto::ClipPiece&& p) {
  if (!clipFromViewer_) {
    if (!clipRefusedTold_) {
      clipRefusedTold_ = true;
      report(Error("remote: the viewer sent its clipboard, which this session did not grant; dropped"));
    }
    return;
  }
  clipReceiver::outcome o = clipIn_.take(std::move(p));
  if (o.err) report(Wrap(o.err, "remote: the viewer's clipboard text was refused"));
  if (!o.text) return;
  // Held by both sides from now on, so the host's clipboard does not hand it back.
  if (clipOut_) clipOut_->received(*o.text);
  if (Error err = opts_.Clipboard->Set(std::move(*o.text))) {
    report(Wrap(err, "remote: the viewer's clipboard text could not be set"));
  }
}

void session::wayOut() {
  // The pump's timer is gone with the pump. Then, in this order: stop hearing the
  // host's clipboard, let go of held input, leave the registry, count out of the
  // gate (nothing by now unless the session ended before its admission), close.
  if (clipWatch_) opts_.Clipboard->Unwatch(clipWatch_);
  if (inputState_) {
    if (Error e = inputState_->Release()) report(e);
  }
  if (leaveSessions_) leaveSessions_();
  if (releaseGate_) releaseGate_();
  if (closeArmed_) conn_->CloseWithError(CloseEnded, "session ended");
  // The reader works with this session's state and its injector: Serve must not
  // return before it has stopped, which the close makes it do; so does the
  // clipboard's writer with the control stream.
  if (reader_.joinable()) reader_.join();
  stopClipWriter_();
  if (clipWriter_.joinable()) clipWriter_.join();
}

}  // namespace

Error Serve(const Context& ctx, std::shared_ptr<Conn> conn, std::shared_ptr<tile::Source> source,
            std::shared_ptr<input::Injector> injector, std::shared_ptr<input::Dedup> dedup,
            Options opts) {
  opts = withDefaults(std::move(opts));
  std::unique_ptr<sessionTransport> own;
  sessionTransport* t = dynamic_cast<sessionTransport*>(conn.get());
  if (!t) {
    if (auto q = std::dynamic_pointer_cast<quic::Conn>(conn)) {
      own = quicTransport(std::move(q));
      t = own.get();
    }
  }
  if (!t) {
    conn->CloseWithError(CloseEnded, "session ended");
    return Error("remote: the connection cannot carry a session");
  }
  session s(ctx, std::move(conn), *t, std::move(source), std::move(injector), std::move(dedup),
            std::move(opts));
  return s.run();
}

}  // namespace vl::remote
