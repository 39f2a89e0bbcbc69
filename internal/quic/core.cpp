// Either thread, with the endpoint's lock held (RunCallbacks: without it): the
// pieces the I/O thread and callers' threads share, from making a connection to
// recording its end.
#include <gnutls/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "quic/internal.h"

namespace vl::quic::detail {

namespace {

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->nc;
}

void LogPrintf(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// The congestion controller: BBR, chosen on the benchmark's simulated links. CUBIC
// and Reno leave slow start early when the round trip varies (20 ms with 5 ms of
// jitter ran 4 times slower than without) and halve their rate on random loss
// (5% loss with jitter: 0.16 MiB/s); BBRv2 backs off at a few percent of loss.
// BBR holds its rate on both and does no worse on a clean link. VL_QUIC_CC (reno,
// cubic, bbr, bbr2) picks another one, to compare them again.
ngtcp2_cc_algo CongestionControl() {
  static const ngtcp2_cc_algo algo = [] {
    const char* v = std::getenv("VL_QUIC_CC");
    std::string_view name = v ? v : "";
    if (name == "reno") return NGTCP2_CC_ALGO_RENO;
    if (name == "cubic") return NGTCP2_CC_ALGO_CUBIC;
    if (name == "bbr2") return NGTCP2_CC_ALGO_BBR2;
    return NGTCP2_CC_ALGO_BBR;
  }();
  return algo;
}

}  // namespace

Core::Core(Options opts, std::unique_ptr<sys::UdpSocket> sock)
    : opts_(std::move(opts)), sock_(std::move(sock)) {
  local_ = sock_->LocalAddr();
  txbuf_.resize(MaxBurst * MaxPacket);
  nslots_ = std::min(RecvSlots, sock_->MaxSlots());
  size_t slot = sock_->SlotSize();
  rxbuf_.reset(new uint8_t[nslots_ * slot]);  // not zeroed: pages are touched as used
  for (size_t i = 0; i < nslots_; i++) {
    slots_[i].buf = rxbuf_.get() + i * slot;
    slots_[i].cap = slot;
  }
}

void Core::RunCallbacks() {
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    cbs.swap(callbacks_);
  }
  for (auto& f : cbs) f();
}

void Core::EndLocked(ConnState& c, CloseCause cause, PeerClose close) {
  bool app = cause.kind == CloseCause::Kind::Application;
  uint64_t code = app ? cause.code : 0;
  std::string reason = app ? cause.reason : std::string();
  if (!c.cause.Ended()) {
    c.cause = std::move(cause);
    c.end_err = c.cause.ToError();
    for (auto& f : c.on_end) callbacks_.push_back(std::move(f));
    c.on_end.clear();
  }
  if (close == PeerClose::Send && c.Live() && !c.close_pending) {
    c.close_pending = true;
    c.close_code = code;
    c.close_reason = std::move(reason);
    KickLocked();
  }
  c.cv.notify_all();
}

void Core::ApplyDeferred(ConnState& c) {
  if (c.nc && c.Live()) {
    if (c.give_bidi) ngtcp2_conn_extend_max_streams_bidi(c.nc, c.give_bidi);
    if (c.give_uni) ngtcp2_conn_extend_max_streams_uni(c.nc, c.give_uni);
    if (c.conn_credit) ngtcp2_conn_extend_max_offset(c.nc, c.conn_credit);
  }
  c.give_bidi = c.give_uni = 0;
  c.conn_credit = 0;
  if (c.handshake_event) {
    c.handshake_event = false;
    if (c.server && !c.cause.Ended()) {
      if (listening_ && accept_q_.size() < MaxAcceptQueue) {
        c.queued = true;
        accept_q_.push_back(c.shared_from_this());
        accept_cv_.notify_all();
      } else {
        EndLocked(c, LocalClose("not accepting connections"), PeerClose::Send);
      }
    }
  }
  if (c.notify && std::this_thread::get_id() != thread_id_) {
    c.notify = false;
    c.cv.notify_all();
  }
  // On the I/O thread waiters are woken once per batch, after the lock is let go
  // (NotifyWaiters), rather than once per packet.
}

void Core::Register(ConnState& c, const uint8_t* cid, size_t len) {
  std::string k = CidKey(cid, len);
  by_cid_[k] = &c;
  c.cids.push_back(std::move(k));
}

void Core::Unregister(ConnState& c, const std::string& key) {
  auto it = by_cid_.find(key);
  if (it != by_cid_.end() && it->second == &c) by_cid_.erase(it);
  c.cids.erase(std::remove(c.cids.begin(), c.cids.end(), key), c.cids.end());
}

std::shared_ptr<ConnState> Core::NewConn(bool server, const sys::Addr& remote,
                                         const std::shared_ptr<Credentials>& creds,
                                         const TlsConfig& tls, const ngtcp2_pkt_hd* hd,
                                         Error* err, const ngtcp2_cid* retried_dcid) {
  auto c = std::make_shared<ConnState>();
  c->core = this;
  c->server = server;
  c->remote = remote;
  c->creds = creds;
  c->verify = tls.verify;
  c->alpn_offer = tls.alpn;
  c->ref.get_conn = GetConn;
  c->ref.user_data = c.get();

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.cc_algo = CongestionControl();
  s.max_tx_udp_payload_size = std::clamp<size_t>(opts_.packet_size, 1200, MaxPacket);
  s.no_pmtud = opts_.path_mtu_discovery ? 0 : 1;
  s.max_window = opts_.max_conn_window;
  s.max_stream_window = opts_.max_stream_window;
  // A dial is bounded by its caller's context; a listener bounds handshakes itself.
  s.handshake_timeout = server && opts_.handshake_timeout.count() > 0
                            ? ToNs(opts_.handshake_timeout)
                            : UINT64_MAX;
  static const bool log = std::getenv("VL_QUIC_LOG") != nullptr;
  if (log) s.log_printf = LogPrintf;

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = opts_.stream_window;
  p.initial_max_stream_data_bidi_remote = opts_.stream_window;
  p.initial_max_stream_data_uni = opts_.stream_window;
  p.initial_max_data = opts_.conn_window;
  p.initial_max_streams_bidi = opts_.max_streams_bidi;
  p.initial_max_streams_uni = opts_.max_streams_uni;
  p.max_idle_timeout = ToNs(opts_.idle_timeout);
  p.max_udp_payload_size = SlotSize;

  ngtcp2_cid scid;
  scid.datalen = CidLen;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, CidLen);
  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), static_cast<ngtcp2_socklen>(local_.len)},
                   {const_cast<sockaddr*>(remote.sa()), static_cast<ngtcp2_socklen>(remote.len)},
                   nullptr};
  ngtcp2_callbacks cb = Callbacks(server);
  int rv;
  if (server && retried_dcid) {
    // The client's first Initial went to *retried_dcid and drew our Retry; this one
    // goes to the id the Retry gave it, which the client checks we say.
    p.original_dcid = *retried_dcid;
    p.retry_scid = hd->dcid;
    p.retry_scid_present = 1;
    s.token = hd->token;
    c->validated = true;
  }
  if (server) {
    if (!retried_dcid) p.original_dcid = hd->dcid;
    p.stateless_reset_token_present = 1;
    p.disable_active_migration = 1;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, p.stateless_reset_token, sizeof p.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&c->nc, &hd->scid, &scid, &path, hd->version, &cb, &s, &p,
                                nullptr, c.get());
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = CidLen;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, CidLen);
    rv = ngtcp2_conn_client_new(&c->nc, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                nullptr, c.get());
  }
  if (rv != 0) {
    c->nc = nullptr;
    *err = Errorf("quic: new connection: {}", ngtcp2_strerror(rv));
    return nullptr;
  }
  SessionConfig sc;
  sc.server = server;
  sc.creds = creds;
  sc.alpn = &c->alpn_offer;
  sc.verify = OnVerify;
  sc.client_hello = OnClientHello;
  sc.conn_ref = &c->ref;
  auto tlss = NewSession(sc);
  if (!tlss.ok()) {
    *err = tlss.error();
    return nullptr;
  }
  c->tls = *tlss;
  ngtcp2_conn_set_tls_native_handle(c->nc, c->tls);
  if (opts_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c->nc, ToNs(opts_.keep_alive));
  }
  Register(*c, scid.data, scid.datalen);
  if (server) Register(*c, hd->dcid.data, hd->dcid.datalen);
  conns_.push_back(c);
  return c;
}

}  // namespace vl::quic::detail
