// Any thread: the transport's private state, shared by the files of this module.
//
// One I/O thread per UDP socket drives every ngtcp2 connection of that socket. All
// connection and stream state, and every call into ngtcp2 or GnuTLS, is guarded by
// the endpoint's one mutex (Core::Lock). The I/O thread holds it while it feeds
// datagrams, runs timers and builds packets, and lets go of it around system
// calls. Caller threads take it to move bytes in and out of stream buffers and for
// a few cheap ngtcp2 calls (opening streams, returning flow-control credit,
// resets), then wake the I/O thread, which writes every packet.
//
// ngtcp2's callbacks only record what happened (no ngtcp2 call, no lock, no user
// code); whatever must follow in ngtcp2 (stream credit back to the peer, window
// updates) is applied after the outer call returns (Core::ApplyDeferred).
//
// The files: callbacks.cpp (inside ngtcp2's callbacks), io_loop.cpp (the I/O
// thread), core.cpp (either thread, under the lock), endpoint.cpp, conn.cpp and
// stream.cpp (callers' threads: lock, hand over, wait), errors.cpp.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quic/byte_queue.h"
#include "quic/quic.h"
#include "quic/tls.h"
#include "quic/udp.h"

namespace vl::quic::detail {

inline constexpr size_t CidLen = 18;
inline constexpr size_t RecvSlots = 64;
inline constexpr size_t SlotSize = 2048;  // above any datagram we let peers send
inline constexpr size_t MaxBurst = 64;    // packets per send call (a GSO limit)
inline constexpr size_t MaxPacket = 1500;
// One turn of the I/O loop writes for about this long before it looks at the
// socket again, so that a small message is never stuck behind a long burst.
inline constexpr uint64_t TurnNs = 150000;
inline constexpr size_t Chunk = 1u << 20;  // stream data is copied in pieces of this size
inline constexpr size_t SmallChunk = 16u << 10;
inline constexpr size_t MaxAcceptQueue = 128;
// Unfinished handshakes let go of before free memory is given back to the system.
inline constexpr size_t ReleaseAfter = 32;

inline uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

inline uint64_t ToNs(Duration d) { return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()); }

// The routing key of a connection id.
inline std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Stream ids carry their type in the two low bits: who opened it (client 0, server
// 1) and whether it is unidirectional.
inline bool IsBidi(int64_t id) { return (id & 2) == 0; }

// what, with " (code N)" when there is a code, wrapping sentinel; StreamErrorCode
// reads the code back.
Error CodeError(const Error& sentinel, std::string_view what, std::optional<uint64_t> code);

// The ends a connection can come to.
inline CloseCause LocalClose(std::string reason) {
  return CloseCause{CloseCause::Kind::Local, 0, std::move(reason), false};
}
inline CloseCause TransportClose(uint64_t code, std::string reason, bool remote) {
  return CloseCause{CloseCause::Kind::Transport, code, std::move(reason), remote};
}
inline CloseCause ApplicationClose(uint64_t code, std::string reason, bool remote) {
  return CloseCause{CloseCause::Kind::Application, code, std::move(reason), remote};
}
inline CloseCause IdleClose() { return CloseCause{CloseCause::Kind::IdleTimeout, 0, "", false}; }

struct StreamState {
  int64_t id = -1;
  bool bidi = false;
  bool local = false;   // opened by this side
  bool closed = false;  // ngtcp2 has let go of the stream

  // Receiving.
  ByteQueue rx;
  bool fin_received = false;
  bool eof_seen = false;
  bool reset_received = false;
  uint64_t reset_code = 0;
  bool read_canceled = false;
  uint64_t read_cancel_code = 0;
  std::optional<TimePoint> read_deadline;

  // Sending: chunks hold bytes [chunks_base, write_off); ngtcp2 has taken them up
  // to sent_off and the peer has acknowledged them up to acked_off.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;
  uint64_t write_off = 0;
  uint64_t sent_off = 0;
  uint64_t acked_off = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool write_canceled = false;
  uint64_t write_cancel_code = 0;
  bool stopped = false;
  std::optional<uint64_t> stop_code;
  bool data_blocked = false;     // waits for the peer's flow-control credit
  bool credit_returned = false;  // the peer may open another stream in its place
  bool in_sendq = false;
  std::optional<TimePoint> write_deadline;

  uint64_t unannounced = 0;  // credit returned since the I/O thread was last woken for it

  StreamState(int64_t stream_id, bool is_local)
      : id(stream_id), bidi(IsBidi(stream_id)), local(is_local) {}
  size_t Unread() const { return rx.size(); }
  bool HasSend() const { return bidi || local; }
  bool HasRecv() const { return bidi || !local; }
  bool SendPending() const {
    return !write_canceled && !stopped && !closed &&
           (sent_off < write_off || (fin_requested && !fin_sent));
  }
};

enum class Phase { Handshake, Open, Closing, Draining, Dead };

class Core;

struct ConnState : std::enable_shared_from_this<ConnState> {
  Core* core = nullptr;
  bool server = false;
  ngtcp2_conn* nc = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<Credentials> creds;
  VerifyPeer verify;
  std::vector<std::string> alpn_offer;
  sys::Addr remote;
  std::vector<std::string> cids;  // routing keys registered for this connection

  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accept_bidi, accept_uni;
  std::deque<StreamState*> sendq;
  int64_t max_remote_id[4] = {-1, -1, -1, -1};  // per stream type: the highest the peer opened

  Phase phase = Phase::Handshake;
  bool handshake_done = false;
  bool validated = false;        // a listener's client that came back with our Retry token
  bool handshake_event = false;  // handshake_done, not yet acted upon
  bool accepted = false;         // handed to the application
  bool queued = false;           // waiting in the listener's accept queue
  CloseCause cause;
  Error end_err;
  bool close_pending = false;  // a CONNECTION_CLOSE is to be written
  uint64_t close_code = 0;
  std::string close_reason;  // must outlive the write of the close
  std::vector<uint8_t> close_pkt;
  uint64_t close_seen = 0;
  uint64_t drop_at = 0;
  std::string verify_text;
  std::string alpn;
  std::vector<std::vector<uint8_t>> peer_certs;
  std::condition_variable_any cv;
  std::vector<std::function<void()>> on_end;

  // Recorded by callbacks, applied after the ngtcp2 call returns.
  size_t give_bidi = 0, give_uni = 0;
  uint64_t conn_credit = 0;
  uint64_t unannounced = 0;
  bool notify = false;

  ~ConnState() {
    if (nc) ngtcp2_conn_del(nc);
    if (tls) gnutls_deinit(tls);
  }
  bool Live() const { return phase == Phase::Handshake || phase == Phase::Open; }
  // A listener's connection whose handshake has not finished and whose state is
  // still held (also while a failed handshake sends its close).
  bool HalfOpen() const { return server && !handshake_done && phase != Phase::Dead; }
  bool IsLocal(int64_t id) const { return (id & 1) == (server ? 1 : 0); }
  // The end as an error; the generic one if the cause has not been recorded.
  Error EndError() const { return end_err ? end_err : ErrConnClosed; }
  StreamState* Find(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  // Bidirectional streams (a session's control stream: input, receipts, acks) go
  // before unidirectional ones (picture updates), so that they never wait behind
  // picture bytes. Unidirectional streams go lowest id first, each to its end,
  // also when one comes back from waiting for flow-control credit: a viewer reads
  // updates one after another, so the credit its reading returns must go to the
  // stream it reads, not to a later one whose unread bytes would fill the
  // connection's window until nothing moves.
  void Enqueue(StreamState* s) {
    if (!s->in_sendq && !s->data_blocked && s->SendPending()) {
      s->in_sendq = true;
      auto at = std::find_if(sendq.begin(), sendq.end(), [s](StreamState* q) {
        return s->bidi ? !q->bidi : (!q->bidi && q->id > s->id);
      });
      sendq.insert(at, s);
    }
  }
  void Dequeue(StreamState* s) {
    if (!s->in_sendq) return;
    s->in_sendq = false;
    sendq.erase(std::remove(sendq.begin(), sendq.end(), s), sendq.end());
  }
  // The peer may open another stream in place of s (once per stream).
  void ReturnCredit(StreamState& s) {
    if (s.local || s.credit_returned) return;
    s.credit_returned = true;
    (s.bidi ? give_bidi : give_uni)++;
  }
  // A received unidirectional stream that ngtcp2 is done with: give its credit
  // back and forget it here (a handle may keep it for its reader). s may be
  // destroyed by this call.
  void Retire(StreamState& s) {
    ReturnCredit(s);
    s.closed = true;
    streams.erase(s.id);
  }
};

// Whether ending a connection also sends the peer a CONNECTION_CLOSE.
enum class PeerClose { Skip, Send };

// Packets of one connection gathered for one send call. Segmentation offload takes
// a run of equal-sized packets of which only the last may be shorter: a batch ends
// after a short packet or at its size limit, and a packet longer than the batch's
// size must open a batch of its own.
class GsoBatch {
 public:
  GsoBatch(uint8_t* buf, size_t max_pkts) : buf_(buf), max_pkts_(max_pkts) {}
  // Where the next packet is to be written.
  uint8_t* tail() const { return buf_ + bytes_; }
  const uint8_t* data() const { return buf_; }
  size_t bytes() const { return bytes_; }
  size_t pkts() const { return pkts_; }
  size_t seg() const { return seg_; }
  bool empty() const { return pkts_ == 0; }
  bool full() const { return pkts_ == max_pkts_; }
  // Whether a packet of n bytes may join the batch.
  bool Takes(size_t n) const { return pkts_ == 0 || n <= seg_; }
  // Adds the n bytes written at tail(); true when the batch must go out now.
  bool Add(size_t n) {
    if (pkts_ == 0) seg_ = n;
    bytes_ += n;
    pkts_++;
    return n < seg_ || pkts_ == max_pkts_;
  }
  void Clear() { bytes_ = pkts_ = seg_ = 0; }

 private:
  uint8_t* buf_;
  size_t max_pkts_;
  size_t bytes_ = 0, pkts_ = 0, seg_ = 0;
};

// One UDP socket, its I/O thread and the connections it carries.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Options opts, std::unique_ptr<sys::UdpSocket> sock);
  ~Core();

  // ---- callers' threads (endpoint.cpp) ----
  static Result<std::shared_ptr<Core>> Open(const sys::Addr& local, const Options& opts,
                                            const sys::Addr* connect_to);
  Error Listen(const TlsConfig& tls);
  Result<std::shared_ptr<ConnState>> Dial(const Context& ctx, std::string_view addr,
                                          const sys::Addr& dest, const TlsConfig& tls);
  Result<std::shared_ptr<ConnState>> Accept(const Context& ctx);
  void CloseListener();
  void Close();
  std::string Addr() const { return sys::FormatAddr(local_); }
  // From now on neither sends nor receives.
  void Mute();

  // ---- callers' threads (conn.cpp) ----
  // The next stream the peer opened, waiting under ctx.
  Result<std::shared_ptr<StreamState>> AcceptPeerStream(ConnState& c, const Context& ctx,
                                                        bool bidi);
  // A new local stream; waits under ctx for the peer's credit when ctx is given.
  Result<std::shared_ptr<StreamState>> OpenLocalStream(ConnState& c, const Context* ctx,
                                                       bool bidi);
  void EndByApplication(ConnState& c, uint64_t code, std::string_view reason);

  // ---- callers' threads (stream.cpp) ----
  Result<size_t> Read(ConnState& c, StreamState& s, std::span<uint8_t> buf);
  Error Write(ConnState& c, StreamState& s, std::span<const uint8_t> data);
  Error Finish(ConnState& c, StreamState& s);
  void CancelWrite(ConnState& c, StreamState& s, uint64_t code);
  void CancelRead(ConnState& c, StreamState& s, uint64_t code);
  void SetReadDeadline(ConnState& c, StreamState& s, std::optional<TimePoint> t);
  void SetWriteDeadline(ConnState& c, StreamState& s, std::optional<TimePoint> t);
  // A handle dropped without finishing its directions ends them.
  void Abandon(ConnState& c, StreamState& s);

  // ---- either thread (core.cpp) ----
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  // The endpoint's clock (ngtcp2's timestamps).
  uint64_t Now() const { return NowNs() + skew_; }
  const Options& opts() const { return opts_; }
  // Ends c with cause (first end wins) and, if it is live and close says so, sends
  // a close with the application code and reason of cause (code 0 for other
  // kinds). Caller holds the lock.
  void EndLocked(ConnState& c, CloseCause cause, PeerClose close);
  // Wakes the I/O thread. Caller holds the lock.
  void KickLocked() {
    if (!wake_pending_) {
      wake_pending_ = true;
      sock_->Wake();
    }
  }
  // Applies what the callbacks recorded during the last ngtcp2 call. Caller holds
  // the lock.
  void ApplyDeferred(ConnState& c);
  // Runs OnEnded callbacks collected so far. Caller does not hold the lock.
  void RunCallbacks();

  // ---- inside ngtcp2 and GnuTLS callbacks (callbacks.cpp) ----
  static ngtcp2_callbacks Callbacks(bool server);
  static int OnVerify(gnutls_session_t s);
  static int OnClientHello(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming,
                           const gnutls_datum_t* msg);

 private:
  friend struct TestAccess;
  static int OnHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int OnStreamOpen(ngtcp2_conn*, int64_t id, void* ud);
  static int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t off,
                              const uint8_t* data, size_t len, void* ud, void*);
  static int OnAcked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void*);
  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                           void*);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code,
                           void* ud, void*);
  static int OnExtendMaxStreams(ngtcp2_conn*, uint64_t, void* ud);
  static int OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*);
  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);

  // ---- either thread, under the lock (core.cpp) ----
  std::shared_ptr<ConnState> NewConn(bool server, const sys::Addr& remote,
                                     const std::shared_ptr<Credentials>& creds,
                                     const TlsConfig& tls, const ngtcp2_pkt_hd* hd, Error* err,
                                     const ngtcp2_cid* retried_dcid = nullptr);
  void Register(ConnState& c, const uint8_t* cid, size_t len);
  void Unregister(ConnState& c, const std::string& key);

  // ---- the I/O thread (io_loop.cpp) ----
  void Run();
  void Service(uint64_t now);
  // Writes what the connections have to send, a send quantum per connection at a
  // time, for about one turn. Returns true when the socket's buffer is full; more
  // tells whether something is left for the next turn.
  bool Flush(std::unique_lock<std::mutex>& lk, bool* more);
  bool SendPendingTx(std::unique_lock<std::mutex>& lk);
  // Writes up to one send quantum; true when the connection has more to send.
  bool WriteConn(ConnState& c, std::unique_lock<std::mutex>& lk);
  // Sends the batch and empties it; false when the system took only part of it
  // (the rest waits in pending_tx_).
  bool SendBatch(const sys::Addr& to, GsoBatch& b, std::unique_lock<std::mutex>& lk);
  void QueueTx(const sys::Addr& to, const uint8_t* data, size_t len, size_t seg);
  void WriteClose(ConnState& c, const ngtcp2_connection_close_error& ce);
  void FailConn(ConnState& c, int liberr);
  void Feed(const uint8_t* data, size_t len, const sys::Addr& from);
  // Turns a new client away with this transport error (CONNECTION_REFUSED,
  // INVALID_TOKEN), keeping no state.
  void Refuse(const ngtcp2_pkt_hd& hd, const sys::Addr& to,
              uint64_t code = NGTCP2_CONNECTION_REFUSED);
  // Asks a new client to come back with a token bound to its address, keeping no
  // state.
  void SendRetry(const ngtcp2_pkt_hd& hd, const sys::Addr& to);
  // Whether a new client from this address may start a handshake now, must prove
  // its address first (Validate) or is refused: within the handshake bounds and
  // admitted; the oldest unfinished handshake gives way when all the room is taken.
  Admission AdmitNew(const sys::Addr& from, bool validated);
  void Refused();
  void Reap();
  int64_t NextTimeout(uint64_t now);
  void NotifyWaiters(std::unique_lock<std::mutex>& lk);
  void SendRaw(const sys::Addr& to, const uint8_t* buf, size_t len);

  std::mutex mu_;
  const Options opts_;
  sys::Addr local_;
  std::vector<std::function<void()>> callbacks_;

  std::unique_ptr<sys::UdpSocket> sock_;
  std::thread thread_;
  std::thread::id thread_id_;
  bool* destroyed_flag_ = nullptr;  // the I/O thread's "Core is gone" flag
  bool stop_ = false;
  bool closed_ = false;
  bool wake_pending_ = false;
  bool muted_ = false;
  size_t turn_ = 0;

  std::unordered_map<std::string, ConnState*> by_cid_;
  std::vector<std::shared_ptr<ConnState>> conns_;
  // Unfinished handshakes let go of since the allocator was last asked to give
  // free memory back.
  size_t released_half_open_ = 0;
  uint64_t skew_ = 0;  // added to the clock: tests move time forward

  bool listening_ = false;
  bool had_listener_ = false;
  // The key of this endpoint's Retry tokens, made when it starts listening.
  std::array<uint8_t, 32> token_key_{};
  std::shared_ptr<Credentials> server_creds_;
  TlsConfig server_tls_;
  std::deque<std::shared_ptr<ConnState>> accept_q_;
  std::condition_variable_any accept_cv_;

  // Packets built but not yet taken by the system (its buffer was full).
  struct PendingTx {
    sys::Addr to;
    std::vector<uint8_t> data;
    size_t seg = 0;
  };
  std::deque<PendingTx> pending_tx_;

  std::vector<uint8_t> txbuf_;
  std::unique_ptr<uint8_t[]> rxbuf_;
  size_t nslots_ = 0;
  sys::RecvSlot slots_[RecvSlots];
};

}  // namespace vl::quic::detail
