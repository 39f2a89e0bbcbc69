#include "remote/client.h"

#include "tile/v2.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/addr.h"
#include "base/format.h"
#include "base/log.h"
#include "base/sys.h"
#include "base/trim.h"
#include "clipboard/clipboard.h"

namespace vl::remote {

const Error ErrClientClosed = Error::Sentinel("remote: the connection is closed");
const Error ErrHostChanged = Error::Sentinel("remote: host identity changed");
const Error ErrHostUnconfirmed = Error::Sentinel("remote: host identity not confirmed");

namespace {

const Error errNotKeepingUp = Error::Sentinel("remote: the host is not keeping up with input");
const Error errUpdateTooLarge = Error::Sentinel("remote: update exceeds the size limit");

// The most of an update's buffer kept between updates: typical updates of a 4K
// screen fit, and a host that sends huge ones (up to the 132 MiB limit) costs that
// memory only while one is being read and applied.
constexpr size_t keepUpdateBytes = 16u << 20;

// Unicode white space (the White_Space property).
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The process's standard log: date and time before each line, on standard error.
Logger& stdLog() {
  static Logger log(sys::Stderr(), "", Logger::Stamp::DateTime);
  return log;
}

// Reads one picture stream, giving every read a fresh deadline, so a stream that
// stops moving fails instead of holding the receiver.
class stallReader final : public Reader {
 public:
  stallReader(quic::RecvStream& st, Duration d) : st_(st), d_(d) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    st_.SetReadDeadline(Clock::now() + d_);
    return st_.Read(buf);
  }

 private:
  quic::RecvStream& st_;
  Duration d_;
};

// What the check of the host saw during the handshake, kept until the dial is
// through: the fingerprint to keep once it is (a host met for the first time), and
// which refusal the check made, if any.
struct hostCheck {
  std::mutex mu;
  std::string firstSight;
  Error refusal;  // ErrHostChanged or ErrHostUnconfirmed
};

constexpr const char* changedText = "host identity changed";
constexpr const char* unconfirmedText =
    "host identity not confirmed (the known hosts were damaged, so a host met for the first time is not "
    "trusted until it is accepted)";

}  // namespace

std::pair<std::string, bool> NormalizeFingerprint(std::string_view text) {
  std::string out;
  out.reserve(64);
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t n = DecodeUTF8(text, i, c);
    if (n == 0) return {"", false};
    i += n;
    if (c == ':' || isSpace(c)) continue;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'F') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      return {"", false};
    }
    if (out.size() > 64) return {"", false};
  }
  if (out.size() != 64) return {"", false};
  return {out, true};
}

uint64_t RandomOpBase(uint64_t room) {
  for (;;) {
    uint64_t v = 0;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, &v, sizeof v) < 0) return 1;
    if (v != 0 && v <= std::numeric_limits<uint64_t>::max() - room) return v;
  }
}

// ---- outbox ----

// Entries are queued in order; a move whose predecessor is a move takes its place,
// so a stream of moves costs one entry. At kCap entries a move is dropped and
// anything else refused: input that cannot be sent soon is worse than none.
Error outbox::push(outMsg m) {
  {
    std::lock_guard lk(mu);
    if (err_) return err_;
    if (m.move && !q.empty() && q.back().move) {
      q.back() = std::move(m);
      return Error();
    }
    if (q.size() >= kCap) {
      if (m.move) return Error();
      return errNotKeepingUp;
    }
    q.push_back(std::move(m));
    pending_++;
    wake = true;
  }
  cv.notify_all();
  return Error();
}

std::deque<outbox::outMsg> outbox::take() {
  std::lock_guard lk(mu);
  std::deque<outMsg> batch;
  batch.swap(q);
  wake = false;
  return batch;
}

void outbox::written() {
  {
    std::lock_guard lk(mu);
    pending_--;
  }
  cv.notify_all();
}

void outbox::fail(Error e) {
  {
    std::lock_guard lk(mu);
    if (!err_) err_ = std::move(e);
    q.clear();
    pending_ = 0;
  }
  cv.notify_all();
}

Error outbox::err() const {
  std::lock_guard lk(mu);
  return err_;
}

Error outbox::flush(Duration limit) {
  std::unique_lock lk(mu);
  const TimePoint until = Clock::now() + limit;
  cv.wait_until(lk, until, [&] { return err_ || pending_ <= 0; });
  if (err_) return err_;
  if (pending_ <= 0) return Error();
  return Error("remote: input is still waiting to be sent");
}

void outbox::poke() {
  {
    std::lock_guard lk(mu);
    wake = true;
  }
  cv.notify_all();
}

bool outbox::waitWake(const Context& ctx) {
  std::unique_lock lk(mu);
  ctx.Wait(cv, lk, [&] { return wake; });
  return wake;
}

size_t outbox::queued() const {
  std::lock_guard lk(mu);
  return q.size();
}

int64_t outbox::pending() const {
  std::lock_guard lk(mu);
  return pending_;
}

// ---- dial ----

Result<std::shared_ptr<Client>> DialWith(const Context& ctx, std::string_view address,
                                         std::shared_ptr<trust::KnownHosts> hosts,
                                         const DialOptions& opts) {
  // The transport settings both sides share are quic::Options' defaults.
  return dialWith(ctx, address, std::move(hosts), opts, quic::Options{});
}

Result<std::shared_ptr<Client>> dialWith(const Context& ctx, std::string_view address,
                                         std::shared_ptr<trust::KnownHosts> hosts,
                                         const DialOptions& opts, const quic::Options& qopts) {
  // How the host is checked: against a pin, or against what the known hosts hold
  // for the address (recording it on first sight). The check runs inside every
  // handshake.
  const std::string addr(address);
  auto check = std::make_shared<hostCheck>();
  std::string pin;
  if (!opts.Fingerprint.empty()) {
    auto [want, ok] = NormalizeFingerprint(opts.Fingerprint);
    if (!ok) {
      return Errorf("remote: {} is not a certificate fingerprint (want 64 hex digits)",
                    Quote(opts.Fingerprint));
    }
    pin = want;
  } else if (!hosts) {
    return Error("remote: no host store and no expected fingerprint to check the host against");
  }
  quic::VerifyPeer verify = [check, pin, hosts, addr, seen = opts.OnHostFingerprint](
                                const std::vector<std::vector<uint8_t>>& chain) -> std::string {
    if (chain.empty()) return "host sent no certificate";
    const std::string fp = trust::Fingerprint(chain[0]);
    if (seen) seen(fp);
    std::lock_guard lk(check->mu);
    if (!pin.empty()) {
      if (fp == pin) return "";
      check->refusal = ErrHostChanged;
      return changedText;
    }
    switch (hosts->Look(addr, fp).standing) {
      case trust::KnownHosts::Standing::Known: return "";
      case trust::KnownHosts::Standing::New: check->firstSight = fp; return "";
      case trust::KnownHosts::Standing::Changed: check->refusal = ErrHostChanged; return changedText;
      case trust::KnownHosts::Standing::Unconfirmed:
        check->refusal = ErrHostUnconfirmed;
        return unconfirmedText;
    }
    return changedText;
  };

  // TLS with our certificate and the protocols we speak, then the dial.
  quic::TlsConfig tls;
  tls.identity_pem = opts.Certificate.PEM();
  tls.alpn = alpnList(opts.ForceV0 ? 0 : opts.MaxVersion);
  tls.verify = verify;
  Result<std::shared_ptr<quic::Conn>> conn = quic::Dial(ctx, address, tls, qopts);
  if (!conn) {
    std::lock_guard lk(check->mu);
    if (check->refusal) return Error::Wrapped(conn.error().message(), check->refusal);
    return conn.error();
  }
  std::shared_ptr<quic::Conn> c = *conn;

  // The codec of the version the host chose.
  Result<const codec*> cd = codecFor(c->ALPN());
  if (!cd) {
    c->CloseWithError(0, "");
    return cd.error();
  }

  // The host is kept: one met for the first time, or the one the pin names.
  if (hosts) {
    std::string fp;
    {
      std::lock_guard lk(check->mu);
      fp = check->firstSight;
    }
    if (!pin.empty()) {
      if (hosts->Look(addr, pin).standing != trust::KnownHosts::Standing::Known) {
        if (Error err = hosts->Accept(addr, pin)) stdLog().Printf("pin host {}: {}", addr, err.message());
      }
    } else if (!fp.empty()) {
      // Another viewer sharing the known hosts may have met this host first, since
      // the check above: its record stands, and a different key is a changed one.
      Result<std::string> stands = hosts->Remember(addr, fp);
      if (!stands) {
        stdLog().Printf("pin host {}: {}", addr, stands.error().message());
      } else if (*stands != fp) {
        c->CloseWithError(0, "");
        return Error::Wrapped("remote: " + std::string(changedText), ErrHostChanged);
      }
    }
  }

  // The control stream.
  Result<std::shared_ptr<quic::Stream>> ctrl = c->OpenStreamSync(ctx);
  if (!ctrl) {
    c->CloseWithError(0, "");
    return ctrl.error();
  }

  // The hello.
  proto::HelloV1 hello;
  // The version the host chose (version 0's hello carries none).
  hello.Version = static_cast<uint16_t>(std::max(1, (*cd)->version()));
  hello.Caps = opts.WantCursor ? proto::CapCursor : proto::Caps();
  if (opts.WantClipboard && (*cd)->version() >= 2) hello.Caps |= proto::CapClipToViewer | proto::CapClipFromViewer;
  hello.Password = opts.Password;
  hello.Name = opts.Name.empty() ? ComputerName() : opts.Name;
  if (Error err = (*cd)->writeHello(**ctrl, hello)) {
    c->CloseWithError(0, "");
    return err;
  }

  // The client and its writer; version 0 has no welcome, so its (empty) host
  // information is known at once.
  std::shared_ptr<Client> cl(new Client());
  cl->conn = c;
  cl->ctrl = *ctrl;
  cl->cd = *cd;
  cl->start();
  if (cl->cd->version() == 0) cl->setHost(HostInfo{});
  return cl;
}

// ---- client ----

void Client::start() {
  auto [ctx, cancel] = WithCancel(Context());
  connCtx = ctx;
  connEnd = cancel;
  conn->OnEnded([cancel = cancel] { cancel(); });
  std::lock_guard lk(tmu);
  tasks.emplace_back([this] { writerTask(); });
}

Client::~Client() {
  stopIfOnOwnTask();
  if (conn) conn->CloseWithError(0, "");
  out.fail(ErrClientClosed);
  joinTasks();
}

// A task cannot wait for itself, and left running it would go on with a client
// that is gone; so that misuse stops the process where it happens, before anything
// is closed (the client's other tasks would otherwise go on to their ends meanwhile).
void Client::stopIfOnOwnTask() {
  std::lock_guard lk(tmu);
  for (auto& t : tasks) {
    if (t.get_id() == std::this_thread::get_id()) {
      std::fprintf(stderr,
                   "remote: a client was closed or destroyed on one of its own tasks (from a picture "
                   "or receipt callback)\n");
      std::fflush(stderr);
      std::abort();
    }
  }
}

void Client::joinTasks() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(tmu);
    closed = true;
    ts.swap(tasks);
  }
  for (auto& t : ts) {
    if (t.joinable()) t.join();
  }
}

void Client::setHost(HostInfo h) {
  {
    std::lock_guard lk(hostOnce);
    if (hostSet) return;
    hostSet = true;
    host = std::move(h);
  }
  welcome.Fire();
}

std::optional<HostInfo> Client::Host() const {
  if (!welcome.Fired()) return std::nullopt;
  return host;  // written once, before welcome fired
}

bool Client::WaitHost(const Context& ctx, std::optional<TimePoint> until) const {
  return welcome.Wait(ctx, until);
}

proto::Caps Client::EffectiveCaps() const {
  proto::Caps c(assumed.load());
  if (welcome.Fired()) c |= host.Caps;
  return c;
}

Error Client::SendInput(uint64_t opID, uint8_t kind, int32_t x, int32_t y, int32_t arg) {
  const proto::Input in{opID, kind, x, y, arg};
  const codec* c = cd;
  return out.push(outbox::outMsg{kind == proto::KindMove && opID == 0,
                                 [c, in](Writer& w) { return c->writeInput(w, in); }});
}

Error Client::SendText(uint64_t opID, std::string_view text) {
  if (opID == 0) return Error("remote: text needs a non-zero op id to be acknowledged");
  if (!EffectiveCaps().Has(proto::CapText)) return Error("remote: the host does not support this");
  if (text.size() > static_cast<size_t>(cd->maxText())) {
    return Error("remote: text is longer than one message carries");
  }
  const codec* c = cd;
  return out.push(outbox::outMsg{false, [c, opID, t = std::string(text)](Writer& w) {
                                   return c->writeText(w, opID, t);
                                 }});
}

Error Client::SendClipboard(std::string_view text) {
  if (!EffectiveCaps().Has(proto::CapClipFromViewer)) {
    return Error("remote: the host does not take this viewer's clipboard");
  }
  std::string t = clipboard::ToLF(text);
  if (Error err = clipboard::Check(t)) return err;
  if (Error err = out.err()) return err;
  if (clipOut_.offer(std::move(t))) out.poke();
  return Error();
}

Error Client::writeCtrl(const std::function<Error(Writer&)>& write) {
  std::lock_guard lk(wmu);
  if (closing.load()) return ErrClientClosed;
  ctrl->SetWriteDeadline(Clock::now() + out.writeTimeout);
  if (Error err = write(*ctrl)) {
    out.fail(err);
    conn->CloseWithError(0, "control stream could not be written");
    return err;
  }
  return Error();
}

// Input goes first; a clipboard text goes a piece at a time between the batches,
// so that a long one does not hold the input queued behind it.
void Client::writerTask() {
  const codec* c = cd;
  for (;;) {
    if (!out.waitWake(connCtx)) break;
    for (;;) {
      std::deque<outbox::outMsg> batch = out.take();
      std::optional<clipSender::piece> p = clipOut_.next();
      if (batch.empty() && !p) break;
      for (auto& m : batch) {
        if (writeCtrl(m.write)) return;
        out.written();
      }
      if (p && writeCtrl([&](Writer& w) { return c->writeClip(w, false, p->total, p->offset, p->bytes); })) {
        return;
      }
    }
  }
  out.fail(ErrClientClosed);
}

Error Client::readControl(const ReceiptFn& onReceipt) {
  for (;;) {
    Result<proto::HostMsg> m = cd->readHostMsg(*ctrl);
    if (!m) return m.error();
    if (m->Type == proto::TypeReceipt) {
      if (onReceipt) onReceipt(m->OpID, m->Status);
    } else if (m->Type == proto::TypeWelcome) {
      const proto::WelcomeV1& w = m->Welcome;
      setHost(HostInfo{w.Version, w.Caps, w.W, w.H, w.Name});
    } else if (m->Type == proto::TypeHostClip) {
      takeClip(std::move(m->Clip));
    }
  }
}

// A refused text is told and the session goes on.
void Client::takeClip(proto::ClipPiece&& p) {
  if (!EffectiveCaps().Has(proto::CapClipToViewer)) {
    if (!clipRefusedTold_ && onClip_) {
      onClip_(Error("remote: the host sent its clipboard without granting it; dropped"));
    }
    clipRefusedTold_ = true;
    return;
  }
  clipReceiver::outcome o = clipIn_.take(std::move(p));
  if (o.err && onClip_) onClip_(Wrap(o.err, "remote: the host's clipboard text was refused"));
  if (!o.text) return;
  // Held by both sides from now on: this viewer's clipboard taking it must not
  // send it back.
  clipOut_.received(*o.text);
  if (onClip_) onClip_(std::move(*o.text));
}

Error Client::receivePictures(const Context& ctx, const PictureFn& onPicture) {
  uint32_t last = 0;
  tile::Frame pic;  // version 0 and 1; version 2's is the decoder's
  tile::DecoderV2 dec;
  std::vector<tile::Rect> rects;
  // The update's bytes, kept from one update to the next up to keepUpdateBytes; a
  // larger one's are given back before the wait for the next. The picture keeps its
  // storage across sizes, giving back only what a burst of larger ones left.
  std::vector<uint8_t> buf;
  Trimmer picTrim;
  for (;;) {
    if (buf.size() > keepUpdateBytes) std::vector<uint8_t>().swap(buf);
    Result<std::shared_ptr<quic::RecvStream>> st = conn->AcceptUniStream(ctx);
    if (!st) return st.error();
    quic::RecvStream& s = **st;

    // The whole update, at most one byte past the limit.
    stallReader r(s, stall);
    size_t n = 0;
    Error rerr;
    const size_t most = maxFrame + 1;
    for (;;) {
      if (n == buf.size()) {
        if (buf.size() >= most) break;
        buf.resize(std::min(most, std::max<size_t>(64 << 10, buf.size() * 2)));
      }
      Result<size_t> got = r.Read(std::span<uint8_t>(buf.data() + n, buf.size() - n));
      if (!got) {
        if (!Is(got.error(), ErrEOF)) rerr = got.error();
        break;
      }
      n += *got;
    }
    if (rerr) {  // stalled or reset: this update is lost, the next one may come
      s.CancelRead(0);
      continue;
    }
    if (n > maxFrame) {
      s.CancelRead(0);
      return errUpdateTooLarge;
    }
    const std::span<const uint8_t> update(buf.data(), n);
    Result<proto::PictureHeader> h = proto::ParsePictureHeader(update);
    if (!h) {
      if (Is(h.error(), proto::ErrShortHeader)) continue;
      return h.error();
    }
    if (h->Seq <= last) continue;  // a repeat or an older update: already shown
    updateBytes_.fetch_add(n - proto::PictureHeaderSize);
    if (cd->version() >= 2) {
      // Copies build on the picture as it stands, which the decoder keeps.
      const tile::Frame& shown = dec.Picture();
      if (shown.W != h->W || shown.H != h->H) dec.Reset(h->W, h->H);
      if (Error err = dec.Apply(update.subspan(proto::PictureHeaderSize), rects)) return err;
      lossyTiles_.store(dec.LossyTiles());
      onPicture(dec.Picture(), rects);
    } else {
      if (pic.W != h->W || pic.H != h->H || pic.Pix.empty()) pic.Reset(h->W, h->H);  // a new picture starts black
      TrimAfterUse(picTrim, pic.Pix, pic.Pix.size());
      if (Error err = tile::Decode(pic, update.subspan(proto::PictureHeaderSize), rects)) return err;
      onPicture(pic, rects);
    }
    const uint32_t seq = h->Seq;
    const codec* c = cd;
    if (Error err = writeCtrl([c, seq](Writer& w) { return c->writeAck(w, seq); })) return err;
    last = seq;
  }
}

Error Client::Run(const Context& ctx, PictureFn onPicture, ReceiptFn onReceipt) {
  struct taskEnd {
    Error err;
  };
  auto errs = std::make_shared<Chan<taskEnd>>(2);
  {
    std::lock_guard lk(tmu);
    if (closed) return ErrClientClosed;
    if (ran) return Error("remote: the client runs already");
    ran = true;
    tasks.emplace_back([this, errs, onReceipt = std::move(onReceipt)] {
      Error e = readControl(onReceipt);
      errs->TrySend(taskEnd{e ? e : ErrClientClosed});
    });
    tasks.emplace_back([this, errs, ctx, onPicture = std::move(onPicture)] {
      Error e = receivePictures(ctx, onPicture);
      errs->TrySend(taskEnd{e ? e : ErrClientClosed});
    });
  }
  Result<taskEnd> first = errs->Recv();
  return first ? first->err : first.error();
}

void Client::Close() {
  stopIfOnOwnTask();
  Hangup();
  joinTasks();
}

void Client::Hangup() {
  if (!out.flush(std::chrono::milliseconds(300))) {
    {
      std::lock_guard lk(wmu);
      closing.store(true);
      (void)ctrl->Close();
    }
    conn->WaitEnded(Context(), Clock::now() + std::chrono::seconds(1));
  }
  out.fail(ErrClientClosed);
  conn->CloseWithError(0, "");
}

}  // namespace vl::remote
