// Callers' threads: a connection's streams and its end. Each call takes the
// endpoint's lock, hands work to the I/O thread and waits on the connection's
// condition variable when it must.
#include "base/format.h"
#include "quic/internal.h"

namespace vl::quic {

namespace detail {

// Hands out streams in the order OnStreamOpen and OnStreamReset queued them, so a stream that was
// reset before any data arrived is accepted too and shows its reset to the reader.
Result<std::shared_ptr<StreamState>> Core::AcceptPeerStream(ConnState& c, const Context& ctx,
                                                            bool bidi) {
  auto lk = Lock();
  auto& q = bidi ? c.accept_bidi : c.accept_uni;
  ctx.Wait(c.cv, lk, [&] { return c.cause.Ended() || !q.empty(); });
  // The end is checked before the queue: once the connection has ended, streams still queued are
  // not handed out.
  if (c.cause.Ended()) return c.EndError();
  // An empty queue here means the wait gave up; if the context carries no error of its own, that
  // is reported as a timeout.
  if (q.empty()) return Wrap(ctx.Err() ? ctx.Err() : ErrTimeout, "quic: accept stream");
  std::shared_ptr<StreamState> s = std::move(q.front());
  q.pop_front();
  return s;
}

// Tries the open first and waits only when the peer's stream limit blocks it. A null ctx means
// never wait: the caller gets ErrStreamLimit at once.
Result<std::shared_ptr<StreamState>> Core::OpenLocalStream(ConnState& c, const Context* ctx,
                                                           bool bidi) {
  auto lk = Lock();
  for (;;) {
    // Checked on each pass, because the wait lets go of the lock and the connection may end or
    // lose its nc meanwhile.
    if (c.cause.Ended() || !c.nc || !c.Live()) return c.EndError();
    int64_t id;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.nc, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(c.nc, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(id, true);
      // Local streams must be entered here, since OnStreamOpen ignores local ids; the lock is
      // still held, so no callback can run for this id before it is in the map.
      c.streams[id] = s;
      return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      return Errorf("quic: open stream: {}", ngtcp2_strerror(rv));
    }
    if (!ctx) return ErrStreamLimit;
    if (Error e = ctx->Err()) return Wrap(e, "quic: open stream");
    // The wait's result is not needed: the next pass finds the end, opens the stream, or returns
    // the context's error.
    ctx->Wait(c.cv, lk, [&] {
      if (c.cause.Ended() || !c.nc) return true;
      return (bidi ? ngtcp2_conn_get_streams_bidi_left(c.nc)
                   : ngtcp2_conn_get_streams_uni_left(c.nc)) > 0;
    });
  }
}

void Core::EndByApplication(ConnState& c, uint64_t code, std::string_view reason) {
  {
    auto lk = Lock();
    EndLocked(c, ApplicationClose(code, std::string(reason), false), PeerClose::Send);
  }
  // Runs after the inner scope has released the lock, so that functions given to OnEnded can call
  // methods that take it.
  RunCallbacks();
}

}  // namespace detail

using detail::ConnState;
using detail::Core;

Conn::Conn(std::shared_ptr<Core> core, std::shared_ptr<ConnState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

Conn::~Conn() {
  {
    auto lk = core_->Lock();
    core_->EndLocked(*st_, detail::LocalClose("connection released"), detail::PeerClose::Send);
  }
  core_->RunCallbacks();
}

Result<std::shared_ptr<Stream>> Conn::AcceptStream(const Context& ctx) {
  auto s = core_->AcceptPeerStream(*st_, ctx, true);
  if (!s.ok()) return s.error();
  // shared_from_this() needs the Conn to be owned by a shared_ptr already.
  return std::shared_ptr<Stream>(new Stream(shared_from_this(), std::move(*s)));
}

Result<std::shared_ptr<RecvStream>> Conn::AcceptUniStream(const Context& ctx) {
  auto s = core_->AcceptPeerStream(*st_, ctx, false);
  if (!s.ok()) return s.error();
  return std::shared_ptr<RecvStream>(new RecvStream(shared_from_this(), std::move(*s)));
}

Result<std::shared_ptr<Stream>> Conn::OpenStreamSync(const Context& ctx) {
  auto s = core_->OpenLocalStream(*st_, &ctx, true);
  if (!s.ok()) return s.error();
  return std::shared_ptr<Stream>(new Stream(shared_from_this(), std::move(*s)));
}

Result<std::shared_ptr<SendStream>> Conn::OpenUniStream() {
  // With no context, a used-up limit gives ErrStreamLimit instead of blocking.
  auto s = core_->OpenLocalStream(*st_, nullptr, false);
  if (!s.ok()) return s.error();
  return std::shared_ptr<SendStream>(new SendStream(shared_from_this(), std::move(*s)));
}

void Conn::CloseWithError(uint64_t code, std::string_view reason) {
  core_->EndByApplication(*st_, code, reason);
}

CloseCause Conn::Cause() const {
  auto lk = core_->Lock();
  return st_->cause;
}

Error Conn::Err() const {
  auto lk = core_->Lock();
  return st_->end_err;
}

bool Conn::WaitEnded(const Context& ctx, std::optional<TimePoint> until) {
  auto lk = core_->Lock();
  return ctx.Wait(st_->cv, lk, [&] { return st_->cause.Ended(); }, until);
}

// Testing for the end and storing fn happen under one lock, so the end can't slip in between and
// leave fn forgotten. After the end, fn runs at once on the caller's thread, with the lock
// released.
void Conn::OnEnded(std::function<void()> fn) {
  {
    auto lk = core_->Lock();
    if (!st_->cause.Ended()) {
      st_->on_end.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::string Conn::ALPN() const {
  auto lk = core_->Lock();
  // Filled in by OnHandshakeCompleted, as are the peer's certificates.
  return st_->alpn;
}

Conn::PathStats Conn::Path() const {
  auto lk = core_->Lock();
  PathStats p;
  // Without an nc there is nothing to ask, so the caller gets default values.
  if (!st_->nc) return p;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(st_->nc, &cs);
  p.SmoothedRTT = std::chrono::nanoseconds(cs.smoothed_rtt);
  // ngtcp2 holds UINT64_MAX here until the first round trip is measured; that is reported as 0, as
  // it would not fit the signed nanosecond count.
  p.MinRTT = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
  p.DeliveryRate = cs.delivery_rate_sec;
  p.CongestionWindow = cs.cwnd;
  return p;
}

std::vector<std::vector<uint8_t>> Conn::PeerCertificates() const {
  auto lk = core_->Lock();
  return st_->peer_certs;
}

std::string Conn::LocalAddr() const { return core_->Addr(); }
std::string Conn::RemoteAddr() const { return sys::FormatAddr(st_->remote); }

}  // namespace vl::quic
