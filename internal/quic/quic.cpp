// The QUIC endpoint: one I/O thread per UDP socket drives every ngtcp2 connection
// of that socket. All connection and stream state, and every call into ngtcp2 or
// GnuTLS, is guarded by the endpoint's one mutex. The I/O thread holds it while it
// feeds datagrams, runs timers and builds packets, and lets go of it around system
// calls. Caller threads take it to move bytes in and out of stream buffers and for
// a few cheap ngtcp2 calls (opening streams, returning flow-control credit, resets),
// then wake the I/O thread, which writes every packet.
//
// ngtcp2's callbacks only record what happened (no ngtcp2 call, no lock, no user
// code); whatever must follow in ngtcp2 (stream credit back to the peer, window
// updates) is applied after the outer call returns (ApplyDeferred).
#include "quic/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "quic/tls.h"
#include "quic/udp.h"

namespace vl::quic {

// Runs QUIC connections over UDP sockets and offers them to callers as blocking connection and
// stream handles. A received datagram goes through Feed, which finds its ConnState by connection
// id, into ngtcp2, whose callbacks fill the StreamState that readers wait on. Written bytes are
// queued as chunks on the stream and the stream on its connection, from where WriteConn turns them
// into packets. A connection moves through its phases to kDead, where Reap frees the library
// objects while handles keep the plain state. End callbacks are collected under the mutex and run
// by RunCallbacks after it is released.
const Error ErrConnClosed = Error::Sentinel("quic: connection closed");
const Error ErrApplicationClose = Error::Sentinel("quic: application close", ErrConnClosed);
const Error ErrIdleTimeout = Error::Sentinel("quic: idle timeout", ErrConnClosed);
const Error ErrLocalCancel = Error::Sentinel("quic: canceled locally", ErrConnClosed);
const Error ErrTransport = Error::Sentinel("quic: transport error", ErrConnClosed);
// The stream errors below are not built on ErrConnClosed, because a stream can be reset, stopped
// or canceled while its connection goes on.
const Error ErrStreamReset = Error::Sentinel("quic: stream reset by peer");
const Error ErrStreamStopped = Error::Sentinel("quic: stream stopped by peer");
const Error ErrStreamCanceled = Error::Sentinel("quic: stream canceled");
const Error ErrStreamLimit = Error::Sentinel("quic: the peer allows no more streams");
const Error ErrListenerClosed = Error::Sentinel("quic: listener closed");

namespace {

// Feed passes this length to the packet decoder, because a short-header packet does not say how
// long its connection id is. Ids we issue must therefore have this length, or later packets would
// not be routed.
constexpr size_t kCidLen = 18;
// An upper bound; the constructor lowers it to what the socket supports.
constexpr size_t kRecvSlots = 64;
constexpr size_t kSlotSize = 2048;  // above any datagram we let peers send
constexpr size_t kMaxBurst = 64;    // packets per send call (a GSO limit)
// The payload size given to ngtcp2 is clamped to this, so a burst of 64 packets fits the 64 * 1500
// = 96000 bytes of txbuf_.
constexpr size_t kMaxPacket = 1500;
// One turn of the I/O loop writes for about this long before it looks at the
// socket again, so that a small message is never stuck behind a long burst.
constexpr uint64_t kTurnNs = 150000;
constexpr size_t kChunk = 1u << 20;      // stream data is copied in pieces of this size
// A write up to this size gets a chunk reserved at this capacity, so that following small writes
// are appended to it instead of making a chunk apiece.
constexpr size_t kSmallChunk = 16u << 10;
constexpr size_t kMaxHandshakes = 1024;  // server connections not yet accepted
// A server handshake that completes while this many connections wait is closed by ApplyDeferred
// instead of being queued.
constexpr size_t kMaxAcceptQueue = 128;

// Times handed to ngtcp2, its expiries and drop_at are on this one clock, so they can be compared
// directly.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// Zero and negative durations become 0; a plain cast would turn a negative one into a huge
// timeout. The count is used as it is, so Duration has to tick in nanoseconds.
uint64_t ToNs(Duration d) { return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()); }

// Builds the routing key from the raw id bytes. The explicit length matters, since an id may
// contain zero bytes.
std::string Key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// ngtcp2 hands over its lines without a newline, so one is added here.
void LogPrintf(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// StreamErrorCode reads the number back out of the "(code N)" ending, so the two must change
// together. Without a code the ending is left off.
Error CodeError(const Error& sentinel, std::string_view what, std::optional<uint64_t> code) {
  if (code) return Error::Wrapped(fmt::format("{} (code {})", what, *code), sentinel);
  return Error::Wrapped(std::string(what), sentinel);
}

}  // namespace

// Walks the cause chain to the error that sits directly on a stream sentinel and parses its
// message. For "quic: stream 4 reset by peer (code 7)" over ErrStreamReset the result is 7. A bare
// sentinel, or a message without the ending, gives nullopt.
std::optional<uint64_t> StreamErrorCode(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    const Error* c = e->cause();
    if (!c) break;
    if (c->same(ErrStreamReset) || c->same(ErrStreamStopped) || c->same(ErrStreamCanceled)) {
      const std::string& m = e->message();
      // The search runs from the end, so the same words earlier in the message cannot be mistaken
      // for the code.
      size_t at = m.rfind("(code ");
      if (at == std::string::npos || m.back() != ')') return std::nullopt;
      // Skips the six characters of "(code "; the parse stops at the closing parenthesis.
      return std::strtoull(m.c_str() + at + 6, nullptr, 10);
    }
  }
  return std::nullopt;
}

// Reasons that can come from the peer go through Quote, while those of kLocal are texts set by the
// code below.
std::string CloseCause::String() const {
  const char* who = remote ? "peer" : "us";
  switch (kind) {
    case Kind::kNone:
      return "quic: connection open";
    case Kind::kApplication:
      return fmt::format("quic: closed by {}: code {} {}", who, code, Quote(reason));
    case Kind::kIdleTimeout:
      return "quic: idle timeout: no recent network activity";
    case Kind::kLocal:
      return reason.empty() ? "quic: canceled locally" : "quic: canceled locally: " + reason;
    case Kind::kTransport:
      return fmt::format("quic: transport error 0x{:x} by {}{}{}", code, who,
                         reason.empty() ? "" : ": ", reason.empty() ? "" : Quote(reason));
  }
  return "quic: connection closed";
}

// Gives an empty Error while the connection is open, so the result can be tested directly.
// Otherwise the text is wrapped around the sentinel of its kind, which callers can match without
// reading the message.
Error CloseCause::ToError() const {
  switch (kind) {
    case Kind::kNone:
      return Error();
    case Kind::kApplication:
      return Error::Wrapped(String(), ErrApplicationClose);
    case Kind::kIdleTimeout:
      return Error::Wrapped(String(), ErrIdleTimeout);
    case Kind::kLocal:
      return Error::Wrapped(String(), ErrLocalCancel);
    case Kind::kTransport:
      return Error::Wrapped(String(), ErrTransport);
  }
  return ErrConnClosed;
}

namespace detail {

// Received stream bytes waiting for the reader: a queue of fixed blocks, so that
// appending never moves what is already there and memory goes back as it is read.
class ByteQueue {
 public:
  size_t size() const { return size_; }
  // Fills the last block before allocating another. Appending 70000 bytes to an empty queue makes
  // two blocks of 65536 and leaves tail_ at 4464.
  void Append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (blocks_.empty() || tail_ == kBlock) {
        blocks_.emplace_back(new uint8_t[kBlock]);
        tail_ = 0;
      }
      size_t k = std::min(n, kBlock - tail_);
      std::memcpy(blocks_.back().get() + tail_, p, k);
      tail_ += k;
      p += k;
      n -= k;
      size_ += k;
    }
  }
  // Copies up to n bytes and returns how many, which is 0 for an empty queue. It does not wait.
  size_t Read(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n && size_ > 0) {
      // A block that is not the last is full, so its data ends at kBlock; a lone block ends at
      // tail_. With two blocks and head_ at 65000, the first copy takes at most 536 bytes.
      size_t in_block = (blocks_.size() == 1 ? tail_ : kBlock) - head_;
      size_t k = std::min(n - done, in_block);
      std::memcpy(out + done, blocks_.front().get() + head_, k);
      head_ += k;
      done += k;
      size_ -= k;
      // A block goes back to the system once it is read through. A lone block is dropped even if
      // partly filled, so a drained queue holds no block.
      if (head_ == (blocks_.size() == 1 ? tail_ : kBlock)) {
        blocks_.pop_front();
        head_ = 0;
        if (blocks_.empty()) tail_ = 0;
      }
    }
    return done;
  }
  // The callers count the unread bytes into conn_credit before dropping them here; otherwise the
  // connection's receive window would stay smaller by that amount.
  void Clear() {
    blocks_.clear();
    head_ = tail_ = size_ = 0;
  }

 private:
  static constexpr size_t kBlock = 64u << 10;
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  size_t head_ = 0;  // read position in the first block
  size_t tail_ = 0;  // fill of the last block
  size_t size_ = 0;
};

// State of one stream, guarded by Core::mu. The connection's map and the application's handle
// share it, so a handle can still read buffered bytes after ngtcp2 and the connection have let go
// of the stream.
struct StreamState {
  int64_t id = -1;
  bool bidi = false;
  bool local = false;  // opened by this side
  bool closed = false; // ngtcp2 has let go of the stream

  // Receiving.
  ByteQueue rx;
  // The peer's FIN has arrived, though bytes before it may still wait in rx.
  bool fin_received = false;
  // The reader has been given ErrEOF; from then on canceling the read side does nothing.
  bool eof_seen = false;
  bool reset_received = false;
  uint64_t reset_code = 0;
  bool read_canceled = false;
  uint64_t read_cancel_code = 0;
  // An empty deadline means waiting without a time limit.
  std::optional<TimePoint> read_deadline;

  // Sending: chunks hold bytes [chunks_base, write_off); ngtcp2 has taken them up
  // to sent_off and the peer has acknowledged them up to acked_off.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;
  uint64_t write_off = 0;
  uint64_t sent_off = 0;
  uint64_t acked_off = 0;
  // Set by Close, while fin_sent follows when ngtcp2 has taken the FIN, which can be much later if
  // data is still buffered.
  bool fin_requested = false;
  bool fin_sent = false;
  bool write_canceled = false;
  uint64_t write_cancel_code = 0;
  // The peer wants no more data, or the stream closed before everything including the FIN was
  // acknowledged.
  bool stopped = false;
  // Stays empty when the stop is noticed through a failed write, which does not tell the peer's
  // code.
  std::optional<uint64_t> stop_code;
  bool data_blocked = false;  // waits for the peer's flow-control credit
  bool credit_returned = false;  // the peer may open another stream in its place
  // Mirrors membership in ConnState::sendq, so that a stream is not queued twice.
  bool in_sendq = false;
  std::optional<TimePoint> write_deadline;

  uint64_t unannounced = 0;  // credit returned since the I/O thread was last woken for it
  size_t Unread() const { return rx.size(); }
  // A unidirectional stream carries data from its opener alone: ours can be written, the peer's
  // can be read.
  bool HasSend() const { return bidi || local; }
  bool HasRecv() const { return bidi || !local; }
  // A FIN by itself counts as pending. With write_off and sent_off both at 100 and Close called,
  // there is still a frame to send.
  bool SendPending() const {
    return !write_canceled && !stopped && !closed &&
           (sent_off < write_off || (fin_requested && !fin_sent));
  }
};

// A connection starts in kHandshake and becomes kOpen. It is kClosing after we wrote a close and
// kDraining after the peer sent one; both last until drop_at. In kDead it is ready for Reap.
enum class Phase { kHandshake, kOpen, kClosing, kDraining, kDead };

// One connection, shared by Core::conns_ and the application's handles. nc and tls are null once
// Reap has run, so code working for a handle checks nc before calling ngtcp2.
struct ConnState : std::enable_shared_from_this<ConnState> {
  Core* core = nullptr;
  bool server = false;
  ngtcp2_conn* nc = nullptr;
  gnutls_session_t tls = nullptr;
  // GnuTLS callbacks find their way back to this object through ref, whose address is given to the
  // session, so a ConnState must stay where it was created.
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<Credentials> creds;
  VerifyPeer verify;
  // The session configuration gets a pointer to this list, so the copy is kept with the
  // connection.
  std::vector<std::string> alpn_offer;
  sys::Addr remote;
  std::vector<std::string> cids;  // routing keys registered for this connection

  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accept_bidi, accept_uni;
  // Plain pointers: a stream that can send is dequeued before its map entry goes, and Reap clears
  // the queue.
  std::deque<StreamState*> sendq;
  int64_t max_remote_id[4] = {-1, -1, -1, -1};  // per stream type: the highest the peer opened

  Phase phase = Phase::kHandshake;
  bool handshake_done = false;
  bool handshake_event = false;  // handshake_done, not yet acted upon
  bool accepted = false;  // handed to the application
  bool queued = false;    // waiting in the listener's accept queue
  CloseCause cause;
  Error end_err;
  bool close_pending = false;  // a CONNECTION_CLOSE is to be written
  uint64_t close_code = 0;
  std::string close_reason;  // must outlive the write of the close
  // The close packet as it was written, kept so that Feed can repeat it without asking ngtcp2
  // again.
  std::vector<uint8_t> close_pkt;
  // Datagrams received since the close was written; decides when the close is repeated.
  uint64_t close_seen = 0;
  uint64_t drop_at = 0;
  // Why the peer's certificates were refused. It becomes the reason in the close and in the error
  // returned by Dial.
  std::string verify_text;
  std::string alpn;
  std::vector<std::vector<uint8_t>> peer_certs;
  // Readers, writers, accepts, opens and the dial wait on this one variable, so wakeups go to all
  // of them and each waiter checks its own condition again.
  std::condition_variable_any cv;
  std::vector<std::function<void()>> on_end;

  // Recorded by callbacks, applied after the ngtcp2 call returns.
  size_t give_bidi = 0, give_uni = 0;
  // Received bytes that will not reach a reader, or otherwise need returning to the connection's
  // flow-control window.
  uint64_t conn_credit = 0;
  uint64_t unannounced = 0;
  bool notify = false;

  // Reap normally has freed both already. This covers a connection that NewConn gave up on
  // halfway.
  ~ConnState() {
    if (nc) ngtcp2_conn_del(nc);
    if (tls) gnutls_deinit(tls);
  }
  // Only in these phases may the code here still feed, write or adjust the ngtcp2 connection.
  bool Live() const { return phase == Phase::kHandshake || phase == Phase::kOpen; }
  // Odd ids are opened by the server. Id 5 is therefore local on a server and remote on a client.
  bool IsLocal(int64_t id) const { return (id & 1) == (server ? 1 : 0); }
  StreamState* Find(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  // Does nothing for a stream that is queued, blocked or has nothing to send, so callers need not
  // check first.
  void Enqueue(StreamState* s) {
    if (!s->in_sendq && !s->data_blocked && s->SendPending()) {
      s->in_sendq = true;
      sendq.push_back(s);
    }
  }
  // The peer may open another stream in place of s (once per stream).
  void ReturnCredit(StreamState& s) {
    // Local streams count against the peer's limit rather than ours. The flag keeps a stream that
    // is both finished and closed from being paid for twice.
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
  void Dequeue(StreamState* s) {
    if (!s->in_sendq) return;
    s->in_sendq = false;
    sendq.erase(std::remove(sendq.begin(), sendq.end(), s), sendq.end());
  }
};

// Core is shared by the endpoint, listener and connection handles. Its thread holds a plain
// pointer, so the last handle to go shuts it down.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // Carves one receive buffer into equal slots. The socket decides slot size and count, up to
  // kRecvSlots.
  Core(Options opts, std::unique_ptr<sys::UdpSocket> sock)
      : opts_(std::move(opts)), sock_(std::move(sock)) {
    local_ = sock_->LocalAddr();
    txbuf_.resize(kMaxBurst * kMaxPacket);
    nslots_ = std::min(kRecvSlots, sock_->MaxSlots());
    size_t slot = sock_->SlotSize();
    rxbuf_.reset(new uint8_t[nslots_ * slot]);  // not zeroed: pages are touched as used
    for (size_t i = 0; i < nslots_; i++) {
      slots_[i].buf = rxbuf_.get() + i * slot;
      slots_[i].cap = slot;
    }
  }
  ~Core();

  static Result<std::shared_ptr<Core>> Open(const sys::Addr& local, const Options& opts,
                                            const sys::Addr* connect_to);

  Error Listen(const TlsConfig& tls);
  Result<std::shared_ptr<ConnState>> Dial(const Context& ctx, std::string_view addr,
                                          const sys::Addr& dest, const TlsConfig& tls);
  Result<std::shared_ptr<ConnState>> Accept(const Context& ctx);
  void CloseListener();
  void Close();
  std::string Addr() const { return sys::FormatAddr(local_); }

  // Ends c with cause (first end wins) and, if it is live, sends a close with the
  // application code and reason. Caller holds mu.
  void EndLocked(ConnState& c, CloseCause cause, bool send_close, uint64_t code,
                 std::string reason);
  // Wakes the I/O thread. Caller holds mu.
  void KickLocked() {
    // Several kicks within a turn cost one system call; Run clears the flag at the top of its next
    // turn.
    if (!wake_pending_) {
      wake_pending_ = true;
      sock_->Wake();
    }
  }
  void ApplyDeferred(ConnState& c);
  void NotifyWaiters(std::unique_lock<std::mutex>& lk);
  // Runs OnEnded callbacks collected so far. Caller does not hold mu.
  void RunCallbacks();
  // Afterwards nothing is sent and received datagrams are thrown away, so to its peers the
  // endpoint looks as if it had lost its network.
  void Mute() {
    std::lock_guard lk(mu);
    muted_ = true;
  }

  std::mutex mu;
  const Options opts_;
  sys::Addr local_;
  // End callbacks gathered by EndLocked, waiting for RunCallbacks.
  std::vector<std::function<void()>> callbacks_;

  // ngtcp2 callbacks.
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
  static int OnVerify(gnutls_session_t s);

 private:
  void Run();
  void Service(uint64_t now);
  // Writes what the connections have to send, a send quantum per connection at a
  // time, for about one turn. Returns true when the socket's buffer is full; more
  // tells whether something is left for the next turn.
  bool Flush(std::unique_lock<std::mutex>& lk, bool* more);
  bool SendPendingTx(std::unique_lock<std::mutex>& lk);
  // Writes up to one send quantum; true when the connection has more to send.
  bool WriteConn(ConnState& c, std::unique_lock<std::mutex>& lk);
  void WriteClose(ConnState& c, const ngtcp2_connection_close_error& ce);
  void FailConn(ConnState& c, int liberr);
  void Feed(const uint8_t* data, size_t len, const sys::Addr& from);
  void Refused();
  void Reap(uint64_t now);
  int64_t NextTimeout(uint64_t now);
  std::shared_ptr<ConnState> NewConn(bool server, const sys::Addr& remote,
                                     const std::shared_ptr<Credentials>& creds,
                                     const TlsConfig& tls, const ngtcp2_pkt_hd* hd, Error* err);
  void Register(ConnState& c, const uint8_t* cid, size_t len);
  void SendRaw(const sys::Addr& to, const uint8_t* buf, size_t len);

  std::unique_ptr<sys::UdpSocket> sock_;
  std::thread thread_;
  std::thread::id thread_id_;
  bool* destroyed_flag_ = nullptr;  // the I/O thread's "Core is gone" flag
  bool stop_ = false;
  bool closed_ = false;
  // A wake has been sent that Run has not yet picked up.
  bool wake_pending_ = false;
  bool muted_ = false;
  bool connected_ = false;
  // Counts Flush turns, to choose which connection writes first.
  size_t turn_ = 0;

  // Holds plain pointers, so a connection's entries must be erased before the connection is
  // dropped from conns_. One connection usually has several ids here.
  std::unordered_map<std::string, ConnState*> by_cid_;
  std::vector<std::shared_ptr<ConnState>> conns_;
  // Server connections not yet handed to the application, as last counted by Reap.
  size_t handshakes_ = 0;

  bool listening_ = false;
  // Stays set after the listener closes, so an endpoint has one listener in its lifetime.
  bool had_listener_ = false;
  std::shared_ptr<Credentials> server_creds_;
  TlsConfig server_tls_;
  std::deque<std::shared_ptr<ConnState>> accept_q_;
  std::condition_variable_any accept_cv_;

  // Packets built but not yet taken by the system (its buffer was full).
  struct PendingTx {
    sys::Addr to;
    std::vector<uint8_t> data;
    // Size of the packets in data, where the last may be shorter. The system needs it to cut the
    // batch into datagrams.
    size_t seg = 0;
  };
  std::deque<PendingTx> pending_tx_;

  std::vector<uint8_t> txbuf_;
  std::unique_ptr<uint8_t[]> rxbuf_;
  size_t nslots_ = 0;
  sys::RecvSlot slots_[kRecvSlots];
};

namespace {

ConnState* CS(void* ud) { return static_cast<ConnState*>(ud); }

// Stream ids carry their type in the two low bits: who opened it (client 0, server
// 1) and whether it is unidirectional. Callbacks read them here, not from ngtcp2.
bool IsBidi(int64_t id) { return (id & 2) == 0; }

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->nc;
}

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

}  // namespace

// ---- ngtcp2 callbacks: record only ----

int Core::OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  // Copies the negotiated protocol and the peer's certificates out of the TLS session now, because
  // handles may ask for them after Reap has freed it. Queueing for Accept waits for ApplyDeferred,
  // since it may have to end the connection.
  ConnState& c = *CS(ud);
  c.handshake_done = true;
  c.alpn = SelectedALPN(c.tls);
  c.peer_certs = PeerChain(c.tls);
  c.handshake_event = true;
  c.notify = true;
  return 0;
}

int Core::OnStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  ConnState& c = *CS(ud);
  if (c.IsLocal(id)) return 0;
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->bidi = IsBidi(id);
  s->local = false;
  // Lets OnStreamReset tell a stream that was here and is gone from one not seen before.
  c.max_remote_id[id & 3] = std::max(c.max_remote_id[id & 3], id);
  c.streams[id] = s;
  (s->bidi ? c.accept_bidi : c.accept_uni).push_back(s);
  c.notify = true;
  return 0;
}

// The data belongs to ngtcp2 and is valid during the call, so it is copied into the stream's
// queue. Bytes for a stream we no longer keep are credited to the connection at once, as no reader
// will do it.
int Core::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                           const uint8_t* data, size_t len, void* ud, void*) {
  ConnState& c = *CS(ud);
  StreamState* s = c.Find(id);
  if (!s) {
    c.conn_credit += len;
    return 0;
  }
  if (s->read_canceled || s->reset_received) {
    c.conn_credit += len;  // nobody will read it
  } else if (len > 0) {
    s->rx.Append(data, len);
  }
  c.notify = true;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    // The bytes before the FIN stay in rx; DoRead reports the end of the stream after they have
    // been read.
    s->fin_received = true;
    // ngtcp2 0.12 never closes a stream the peer opened for sending only, so its
    // credit would not come back: a received unidirectional stream counts as
    // finished once all of it has arrived.
    if (!s->bidi) c.Retire(*s);
  }
  return 0;
}

// Frees send chunks as the peer acknowledges them and wakes writers waiting for buffer space. A
// chunk goes when its last byte is acknowledged: with chunks of 100 and 50 bytes and acked_off at
// 120, the first is dropped and chunks_base becomes 100.
int Core::OnAcked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void*) {
  ConnState& c = *CS(ud);
  StreamState* s = c.Find(id);
  if (!s) return 0;
  s->acked_off = std::max(s->acked_off, off + len);
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked_off) {
    s->chunks_base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  c.notify = true;
  return 0;
}

// Forgets the stream after ngtcp2 has finished with it; the state lives on if a handle holds it.
int Core::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                        void*) {
  ConnState& c = *CS(ud);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) {
    // The stream was dropped from the map earlier, so its flags cannot be consulted; the credit is
    // given by id.
    if (!c.IsLocal(id)) {
      (IsBidi(id) ? c.give_bidi : c.give_uni)++;
    }
    return 0;
  }
  // Holds a reference of its own, because erasing the map entry may drop the last other one.
  std::shared_ptr<StreamState> s = it->second;
  if (!s->local) c.ReturnCredit(*s);
  c.streams.erase(it);
  s->closed = true;
  // Decides whether the close cut our sending short. With write_off at 1000 and acked_off at 600,
  // 400 bytes are not known to have arrived, so writers are told that the stream was stopped.
  if (s->HasSend() && !s->write_canceled && !(s->fin_sent && s->acked_off >= s->write_off)) {
    // The send side ended short of its FIN: the peer stopped it.
    s->stopped = true;
    if (!s->stop_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s->stop_code = code;
  }
  // Must come out of the send queue here, since the queue's plain pointer would outlive the
  // stream.
  c.Dequeue(s.get());
  // ngtcp2 refers to no stream data any more.
  s->chunks.clear();
  // Keeps chunks_base in step with the now empty list.
  s->chunks_base = s->write_off;
  c.notify = true;
  return 0;
}

// Marks the read side as reset, which takes precedence over unread data: what is buffered is
// dropped and readers get the peer's code.
int Core::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  ConnState& c = *CS(ud);
  StreamState* s = c.Find(id);
  if (!s) {
    // A stream we let go of already, or one of ours: nothing to tell.
    if (c.IsLocal(id) || id <= c.max_remote_id[id & 3]) return 0;
    // Ids of one type grow by 4. If the highest seen was 8, a reset for an unknown 4 is old news,
    // while one for 12 announces a new stream.
    c.max_remote_id[id & 3] = id;
    // Reset before any of its data arrived: ngtcp2 keeps no stream for it and has
    // given the credit back itself. The application still sees the stream, reset.
    auto ns = std::make_shared<StreamState>();
    ns->id = id;
    ns->bidi = IsBidi(id);
    ns->closed = true;
    // Keeps ReturnCredit from paying a second time for this stream.
    ns->credit_returned = true;
    ns->reset_received = true;
    ns->reset_code = code;
    (ns->bidi ? c.accept_bidi : c.accept_uni).push_back(std::move(ns));
    c.notify = true;
    return 0;
  }
  // After a local cancel the queue is already emptied and credited, and the reader keeps the
  // cancel as its error.
  if (!s->reset_received && !s->read_canceled) {
    s->reset_received = true;
    s->reset_code = code;
    // Bytes that will never be read still count against the connection's window.
    c.conn_credit += s->Unread();
    s->rx.Clear();
  }
  c.notify = true;
  if (!s->bidi) c.Retire(*s);  // last use of s
  return 0;
}

// The peer raised its stream limit: wakes OpenStreamSync, which waits for this.
int Core::OnExtendMaxStreams(ngtcp2_conn*, uint64_t, void* ud) {
  CS(ud)->notify = true;
  return 0;
}

// The peer gave more credit for this stream. data_blocked is cleared first because Enqueue refuses
// blocked streams.
int Core::OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  ConnState& c = *CS(ud);
  StreamState* s = c.Find(id);
  if (s && s->data_blocked) {
    s->data_blocked = false;
    c.Enqueue(s);
  }
  return 0;
}

// Supplies a fresh random id and reset token, and registers the id before the peer can learn it,
// so that its first packet to that id finds the connection. A failed random draw makes the
// surrounding ngtcp2 call fail.
int Core::OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnState& c = *CS(ud);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.core->Register(c, cid->data, cid->datalen);
  return 0;
}

int Core::OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnState& c = *CS(ud);
  std::string k = Key(cid->data, cid->datalen);
  auto it = c.core->by_cid_.find(k);
  // The entry is erased only if it still points at this connection, because Register overwrites an
  // existing key.
  if (it != c.core->by_cid_.end() && it->second == &c) c.core->by_cid_.erase(it);
  c.cids.erase(std::remove(c.cids.begin(), c.cids.end(), k), c.cids.end());
  return 0;
}

// GnuTLS calls this during the handshake. An empty answer from verify accepts the chain; a text
// refuses it, and -1 aborts the handshake. It runs while Feed holds the endpoint's mutex, so a
// verify function must not call methods of this endpoint's handles.
int Core::OnVerify(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  ConnState& c = *static_cast<ConnState*>(ref->user_data);
  if (!c.verify) return 0;
  std::string why = c.verify(PeerChain(s));
  if (why.empty()) return 0;
  c.verify_text = std::move(why);
  return -1;
}

namespace {

// Packet protection and the TLS exchange are left to ngtcp2's crypto helpers; ids, handshake
// completion and streams come to Core. Fields not set stay null from the initialization.
ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = Core::OnNewCid;
  cb.remove_connection_id = Core::OnRemoveCid;
  cb.handshake_completed = Core::OnHandshakeCompleted;
  cb.stream_open = Core::OnStreamOpen;
  cb.recv_stream_data = Core::OnRecvStreamData;
  cb.acked_stream_data_offset = Core::OnAcked;
  cb.stream_close = Core::OnStreamClose;
  cb.stream_reset = Core::OnStreamReset;
  cb.extend_max_local_streams_bidi = Core::OnExtendMaxStreams;
  cb.extend_max_local_streams_uni = Core::OnExtendMaxStreams;
  cb.extend_max_stream_data = Core::OnExtendMaxStreamData;
  return cb;
}

}  // namespace

// ---- endpoint life ----

Result<std::shared_ptr<Core>> Core::Open(const sys::Addr& local, const Options& opts,
                                         const sys::Addr* connect_to) {
  sys::SocketOptions so;
  so.buffer_bytes = opts.socket_buffer;
  so.plain = opts.plain_io;
  auto sock = sys::UdpSocket::Open(local, so);
  if (!sock.ok()) return sock.error();
  // Connecting happens before the thread starts, so the first packet already goes out on a
  // connected socket.
  if (connect_to) {
    if (Error e = (*sock)->Connect(*connect_to)) return e;
  }
  auto core = std::make_shared<Core>(opts, std::move(*sock));
  core->connected_ = connect_to != nullptr;
  Core* raw = core.get();
  // The thread gets a plain pointer. A shared one would keep the Core alive for as long as its own
  // thread runs, and dropping the handles would not end it.
  core->thread_ = std::thread([raw] { raw->Run(); });
  return core;
}

// Ends the listener and the connections, then asks the thread for a last turn that writes the
// closes. It returns without waiting for that turn; the destructor waits. Further calls do
// nothing.
void Core::Close() {
  {
    std::lock_guard lk(mu);
    if (closed_) return;
    closed_ = true;
    listening_ = false;
    for (auto& c : conns_) {
      // The cause text stays local; the peer gets application code 0 and no reason.
      EndLocked(*c, CloseCause{CloseCause::Kind::kLocal, 0, "endpoint closed", false}, true, 0, "");
    }
    accept_q_.clear();
    stop_ = true;
    KickLocked();
    accept_cv_.notify_all();
  }
  RunCallbacks();
}

Core::~Core() {
  Close();
  if (!thread_.joinable()) return;
  // Joining lets the final turn finish, so the closes are written before the socket goes away. A
  // thread cannot join itself, which is what the rest of the function handles.
  if (std::this_thread::get_id() != thread_.get_id()) {
    thread_.join();
    return;
  }
  // The last reference went away inside an OnEnded callback on the I/O thread
  // itself: finish here and tell the loop not to touch this object again.
  if (destroyed_flag_) *destroyed_flag_ = true;
  thread_.detach();
  std::unique_lock lk(mu);
  // Run will not get another turn, so the closes and any remaining packets are written from here.
  Service(NowNs());
  bool more;
  Flush(lk, &more);
}

// Swaps the list out under the mutex and calls the functions without it, so they may use the API.
// The loop touches just the local list, because a callback may drop the last reference to this
// Core.
void Core::RunCallbacks() {
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard lk(mu);
    cbs.swap(callbacks_);
  }
  for (auto& f : cbs) f();
}

void Core::EndLocked(ConnState& c, CloseCause cause, bool send_close, uint64_t code,
                     std::string reason) {
  // Later ends keep the first cause. After CloseWithError(7), the release of the handle still
  // leaves code 7 as the cause.
  if (!c.cause.Ended()) {
    c.cause = std::move(cause);
    c.end_err = c.cause.ToError();
    for (auto& f : c.on_end) callbacks_.push_back(std::move(f));
    c.on_end.clear();
  }
  // Recording the cause and sending a close are separate. One close is queued per connection, and
  // only while it is live; Service writes it on the I/O thread.
  if (send_close && c.Live() && !c.close_pending) {
    c.close_pending = true;
    c.close_code = code;
    c.close_reason = std::move(reason);
    KickLocked();
  }
  c.cv.notify_all();
}

// Carries out what callbacks recorded, so it has to follow an outer ngtcp2 call that can run them.
// Counters are cleared even for a connection that is no longer live, where credit has no use.
void Core::ApplyDeferred(ConnState& c) {
  if (c.nc && c.Live()) {
    if (c.give_bidi) ngtcp2_conn_extend_max_streams_bidi(c.nc, c.give_bidi);
    if (c.give_uni) ngtcp2_conn_extend_max_streams_uni(c.nc, c.give_uni);
    if (c.conn_credit) ngtcp2_conn_extend_max_offset(c.nc, c.conn_credit);
  }
  c.give_bidi = c.give_uni = 0;
  c.conn_credit = 0;
  // A server connection becomes available to Accept here. With no listener or a full queue it is
  // closed instead.
  if (c.handshake_event) {
    c.handshake_event = false;
    if (c.server && !c.cause.Ended()) {
      if (listening_ && accept_q_.size() < kMaxAcceptQueue) {
        c.queued = true;
        accept_q_.push_back(c.shared_from_this());
        accept_cv_.notify_all();
      } else {
        EndLocked(c, CloseCause{CloseCause::Kind::kLocal, 0, "not accepting connections", false},
                  true, 0, "");
      }
    }
  }
  // A caller thread wakes waiters itself, as the I/O thread might sleep for long.
  if (c.notify && std::this_thread::get_id() != thread_id_) {
    c.notify = false;
    c.cv.notify_all();
  }
  // On the I/O thread waiters are woken once per batch, after the lock is let go
  // (NotifyWaiters), rather than once per packet.
}

// Collects the connections first and wakes them with the mutex released, so that woken threads do
// not run straight into it. The shared pointers keep the connections alive meanwhile. Callers must
// not rely on conns_ being unchanged afterwards.
void Core::NotifyWaiters(std::unique_lock<std::mutex>& lk) {
  std::vector<std::shared_ptr<ConnState>> woken;
  for (auto& c : conns_) {
    if (c->notify) {
      c->notify = false;
      woken.push_back(c);
    }
  }
  lk.unlock();
  for (auto& c : woken) c->cv.notify_all();
  lk.lock();
}

// Records the id in both directions: by_cid_ for routing, cids so that Reap can find the entries
// to remove.
void Core::Register(ConnState& c, const uint8_t* cid, size_t len) {
  std::string k = Key(cid, len);
  by_cid_[k] = &c;
  c.cids.push_back(std::move(k));
}

// ---- connections ----

std::shared_ptr<ConnState> Core::NewConn(bool server, const sys::Addr& remote,
                                         const std::shared_ptr<Credentials>& creds,
                                         const TlsConfig& tls, const ngtcp2_pkt_hd* hd,
                                         Error* err) {
  // Builds the ngtcp2 and TLS halves and adds the connection to conns_ as the last step, so a
  // failure leaves nothing registered. It then returns null with *err set. The caller holds mu,
  // and hd must be given for a server.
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
  s.initial_ts = NowNs();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // 1200 bytes is the smallest size QUIC permits. An option of 9000 becomes 1500, one of 500
  // becomes 1200.
  s.max_tx_udp_payload_size = std::clamp<size_t>(opts_.packet_size, 1200, kMaxPacket);
  s.no_pmtud = opts_.path_mtu_discovery ? 0 : 1;
  s.max_window = opts_.max_conn_window;
  s.max_stream_window = opts_.max_stream_window;
  // A dial is bounded by its caller's context; a listener bounds handshakes itself.
  s.handshake_timeout = server && opts_.handshake_timeout.count() > 0
                            ? ToNs(opts_.handshake_timeout)
                            : UINT64_MAX;
  // The environment is read once per process, at the first connection.
  static const bool log = std::getenv("VL_QUIC_LOG") != nullptr;
  if (log) s.log_printf = LogPrintf;

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  // These parameters are what we allow the peer: data per stream and in total, and how many
  // streams it may open.
  p.initial_max_stream_data_bidi_local = opts_.stream_window;
  p.initial_max_stream_data_bidi_remote = opts_.stream_window;
  p.initial_max_stream_data_uni = opts_.stream_window;
  p.initial_max_data = opts_.conn_window;
  p.initial_max_streams_bidi = opts_.max_streams_bidi;
  p.initial_max_streams_uni = opts_.max_streams_uni;
  p.max_idle_timeout = ToNs(opts_.idle_timeout);
  // Equal to the slot size, so the peer is told not to send more than a receive slot is meant to
  // take.
  p.max_udp_payload_size = kSlotSize;

  ngtcp2_cid scid;
  // The id under which the peer will address us.
  scid.datalen = kCidLen;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len},
                   {const_cast<sockaddr*>(remote.sa()), remote.len},
                   nullptr};
  ngtcp2_callbacks cb = Callbacks(server);
  int rv;
  if (server) {
    // A QUIC client compares this with the id it first sent to and rejects the handshake if it
    // differs.
    p.original_dcid = hd->dcid;
    p.stateless_reset_token_present = 1;
    p.disable_active_migration = 1;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, p.stateless_reset_token, sizeof p.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&c->nc, &hd->scid, &scid, &path, hd->version, &cb, &s, &p,
                                nullptr, c.get());
  } else {
    // A client invents the first destination id; the server replaces it with its own in its reply.
    ngtcp2_cid dcid;
    dcid.datalen = kCidLen;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen);
    rv = ngtcp2_conn_client_new(&c->nc, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                nullptr, c.get());
  }
  if (rv != 0) {
    // Null keeps ~ConnState from deleting a connection that was not made.
    c->nc = nullptr;
    *err = Errorf("quic: new connection: {}", ngtcp2_strerror(rv));
    return nullptr;
  }
  SessionConfig sc;
  sc.server = server;
  sc.creds = creds;
  sc.alpn = &c->alpn_offer;
  sc.verify = OnVerify;
  sc.conn_ref = &c->ref;
  auto tlss = NewSession(sc);
  if (!tlss.ok()) {
    *err = tlss.error();
    return nullptr;
  }
  // From here ~ConnState or Reap frees the session.
  c->tls = *tlss;
  ngtcp2_conn_set_tls_native_handle(c->nc, c->tls);
  if (opts_.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(c->nc, ToNs(opts_.keep_alive));
  Register(*c, scid.data, scid.datalen);
  // Until the client learns our id it keeps sending to the one it invented. Without this entry its
  // repeated first packets would each look like a new connection.
  if (server) Register(*c, hd->dcid.data, hd->dcid.datalen);
  conns_.push_back(c);
  return c;
}

// The identity is parsed before taking the mutex, so bad credentials leave the endpoint as it was
// and parsing does not hold up the I/O thread.
Error Core::Listen(const TlsConfig& tls) {
  auto creds = Credentials::FromPEM(tls.identity_pem);
  if (!creds.ok()) return creds.error();
  std::lock_guard lk(mu);
  if (closed_) return Error("quic: endpoint closed");
  if (had_listener_) return Error("quic: endpoint already has a listener");
  had_listener_ = true;
  listening_ = true;
  server_creds_ = *creds;
  server_tls_ = tls;
  return Error();
}

// Starts the handshake and waits until it completes, the connection ends or ctx is over. An
// abandoned dial ends its connection, so it does not linger in conns_.
Result<std::shared_ptr<ConnState>> Core::Dial(const Context& ctx, std::string_view addr,
                                              const sys::Addr& dest, const TlsConfig& tls) {
  if (Error e = ctx.Err()) return Wrap(e, fmt::format("quic: dial {}", addr));
  auto creds = Credentials::FromPEM(tls.identity_pem);
  if (!creds.ok()) return creds.error();
  // An IPv6 socket needs an IPv4 destination in its IPv6 form; the opposite direction has no such
  // form and is refused below.
  sys::Addr to = local_.IsV6() ? sys::ToV6(dest) : dest;
  if (!local_.IsV6() && dest.IsV6()) {
    return Errorf("quic: dial {}: an IPv4 endpoint cannot reach an IPv6 address", addr);
  }
  std::unique_lock lk(mu);
  if (closed_) return Errorf("quic: dial {}: endpoint closed", addr);
  Error err;
  std::shared_ptr<ConnState> c = NewConn(false, to, *creds, tls, nullptr, &err);
  if (!c) return Wrap(err, fmt::format("quic: dial {}", addr));
  KickLocked();  // the I/O thread writes the first Initial
  ctx.Wait(c->cv, lk, [&] { return c->handshake_done || c->cause.Ended(); });
  // Checked before handshake_done, since a connection may complete its handshake and end before
  // this thread wakes.
  if (c->cause.Ended()) {
    Error end = c->end_err;
    if (!c->verify_text.empty()) {
      return Error::Wrapped(fmt::format("quic: dial {}: {}", addr, c->verify_text), end);
    }
    // Drops the six characters of "quic: " so that the prefix is not doubled: "quic: idle timeout"
    // becomes "quic: dial host: idle timeout".
    std::string m = end.message();
    if (m.rfind("quic: ", 0) == 0) m.erase(0, 6);
    return Error::Wrapped(fmt::format("quic: dial {}: {}", addr, m), end);
  }
  if (!c->handshake_done) {
    // The wait can end on the deadline before ctx reports it, hence the fallback.
    Error why = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
    EndLocked(*c, CloseCause{CloseCause::Kind::kLocal, 0, "dial abandoned", false}, true, 0, "");
    // RunCallbacks takes the mutex itself, so it must be released first.
    lk.unlock();
    RunCallbacks();
    return Wrap(why, fmt::format("quic: dial {}", addr));
  }
  c->accepted = true;
  return c;
}

// Waiting connections are handed out in the order their handshakes completed. The queue is looked
// at before ctx, so a finished ctx still gets one that is ready. A connection may have ended while
// it waited; its handle then reports that.
Result<std::shared_ptr<ConnState>> Core::Accept(const Context& ctx) {
  std::unique_lock lk(mu);
  for (;;) {
    if (!listening_) return ErrListenerClosed;
    if (!accept_q_.empty()) {
      std::shared_ptr<ConnState> c = std::move(accept_q_.front());
      accept_q_.pop_front();
      c->queued = false;
      c->accepted = true;
      return c;
    }
    if (Error e = ctx.Err()) return Wrap(e, "quic: accept");
    ctx.Wait(accept_cv_, lk, [&] { return !listening_ || !accept_q_.empty(); });
  }
}

// Stops accepting and ends server connections that were not handed out, including those still in
// their handshake. Accepted connections carry on.
void Core::CloseListener() {
  {
    std::lock_guard lk(mu);
    if (!listening_) return;
    listening_ = false;
    accept_q_.clear();
    for (auto& c : conns_) {
      if (c->server && !c->accepted) {
        c->queued = false;
        EndLocked(*c, CloseCause{CloseCause::Kind::kLocal, 0, "listener closed", false}, true, 0, "");
      }
    }
    accept_cv_.notify_all();
  }
  RunCallbacks();
}

// ---- the I/O thread ----

void Core::SendRaw(const sys::Addr& to, const uint8_t* buf, size_t len) {
  // Used for close packets, where a failed send is like a lost datagram: Feed repeats the close if
  // the peer keeps talking.
  if (muted_) return;
  (void)sock_->Send(to, buf, len, len);
}

// Writes the close at once and moves the connection to kClosing, whether or not a packet could be
// built.
void Core::WriteClose(ConnState& c, const ngtcp2_connection_close_error& ce) {
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.nc, &ps.path, &pi, buf, sizeof buf, &ce,
                                                      NowNs());
  if (n > 0) {
    c.close_pkt.assign(buf, buf + n);
    SendRaw(c.remote, buf, static_cast<size_t>(n));
  }
  c.phase = Phase::kClosing;
  // Keeps the connection for three probe timeouts to answer late packets. With a timeout of 100 ms
  // it is dropped 300 ms from now.
  c.drop_at = NowNs() + 3 * ngtcp2_conn_get_pto(c.nc);
}

// Ends a connection over an ngtcp2 error found on our side and tells the peer. A refused
// certificate's text takes precedence over the library's wording.
void Core::FailConn(ConnState& c, int liberr) {
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  // ce keeps a pointer into this string, so it has to live until WriteClose returns.
  std::string reason = c.verify_text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(c.nc);
    if (reason.empty()) reason = "tls: " + AlertName(alert);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ce, alert, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  } else {
    if (reason.empty()) reason = ngtcp2_strerror(liberr);
    ngtcp2_connection_close_error_set_transport_error_liberr(
        &ce, liberr, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  }
  // send_close is false because WriteClose follows directly; a pending close would go out as an
  // application close instead of a transport error.
  EndLocked(c, CloseCause{CloseCause::Kind::kTransport, ce.error_code, reason, false}, false, 0, "");
  WriteClose(c, ce);
}

// Routes one datagram to its connection, or makes a server connection for a valid first packet,
// and maps ngtcp2's verdict to an end cause. The caller holds mu.
void Core::Feed(const uint8_t* data, size_t len, const sys::Addr& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = by_cid_.find(Key(vc.dcid, vc.dcidlen));
  ConnState* c = it == by_cid_.end() ? nullptr : it->second;
  if (!c) {
    // Datagrams for unknown ids are dropped without an answer unless a listener is open and below
    // its handshake limit.
    if (!listening_ || handshakes_ >= kMaxHandshakes) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    Error err;
    std::shared_ptr<ConnState> nc = NewConn(true, from, server_creds_, server_tls_, &hd, &err);
    if (!nc) return;
    c = nc.get();
  }
  if (c->phase == Phase::kClosing) {
    // Answer a peer that keeps talking with our close, ever more sparingly.
    c->close_seen++;
    // True for powers of two: the close is repeated for the 1st, 2nd, 4th and 8th datagram and so
    // on. For the 6th, 6 & 5 is 4, so nothing is sent.
    if ((c->close_seen & (c->close_seen - 1)) == 0 && !c->close_pkt.empty()) {
      SendRaw(c->remote, c->close_pkt.data(), c->close_pkt.size());
    }
    return;
  }
  if (!c->Live()) return;
  sys::Addr local = local_;
  ngtcp2_path path{{local.sa(), local.len}, {const_cast<sockaddr*>(from.sa()), from.len}, nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->nc, &path, &pi, data, len, NowNs());
  // Comes before the result is looked at, since callbacks may have recorded things even if the
  // packet then failed.
  ApplyDeferred(*c);
  if (rv == 0) {
    if (c->handshake_done && c->phase == Phase::kHandshake) c->phase = Phase::kOpen;
    return;
  }
  // The peer closed the connection. Its code and reason are copied out, and nothing is sent in
  // reply.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(c->nc, &ce);
    CloseCause cause;
    cause.kind = ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                     ? CloseCause::Kind::kApplication
                     : CloseCause::Kind::kTransport;
    cause.code = ce.error_code;
    cause.reason.assign(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
    // Matters to DoRead, which still hands out buffered data after the peer's close.
    cause.remote = true;
    EndLocked(*c, std::move(cause), false, 0, "");
    c->phase = Phase::kDraining;
    c->drop_at = NowNs() + 3 * ngtcp2_conn_get_pto(c->nc);
    return;
  }
  // ngtcp2 asks for the connection to be dropped without a word, so it goes straight to kDead.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    EndLocked(*c, CloseCause{CloseCause::Kind::kTransport, 0, "connection dropped", false}, false,
              0, "");
    c->phase = Phase::kDead;
    return;
  }
  FailConn(*c, rv);
}

void Core::Refused() {
  // An ICMP "port unreachable" on a connected socket: nothing listens there.
  for (auto& c : conns_) {
    // Clients still in their handshake are the ones ended here; an open connection is left to its
    // own timeouts.
    if (c->phase == Phase::kHandshake && !c->server) {
      EndLocked(*c, CloseCause{CloseCause::Kind::kTransport, 0, "connection refused", false},
                false, 0, "");
      c->phase = Phase::kDead;
    }
  }
}

// Runs what is due on the connections: drops closed ones whose time is up, writes requested closes
// and fires ngtcp2's timers. Packets that the timers make necessary are written by the Flush that
// follows.
void Core::Service(uint64_t now) {
  for (size_t i = 0; i < conns_.size(); i++) {
    ConnState& c = *conns_[i];
    if (!c.Live()) {
      if ((c.phase == Phase::kClosing || c.phase == Phase::kDraining) && now >= c.drop_at) {
        c.phase = Phase::kDead;
      }
      continue;
    }
    ApplyDeferred(c);
    if (c.close_pending) {
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_application_error(
          &ce, c.close_code, reinterpret_cast<const uint8_t*>(c.close_reason.data()),
          c.close_reason.size());
      WriteClose(c, ce);
      // The connection is in kClosing now, and its timers no longer matter.
      continue;
    }
    if (ngtcp2_conn_get_expiry(c.nc) <= now) {
      int rv = ngtcp2_conn_handle_expiry(c.nc, now);
      ApplyDeferred(c);
      // An idle connection ends without a packet, as the peer's own timer runs out as well.
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        EndLocked(c, CloseCause{CloseCause::Kind::kIdleTimeout, 0, "", false}, false, 0, "");
        c.phase = Phase::kDead;
      } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        EndLocked(c, CloseCause{CloseCause::Kind::kTransport, 0, "handshake timed out", false},
                  false, 0, "");
        c.phase = Phase::kDead;
      } else if (rv != 0) {
        FailConn(c, rv);
      }
    }
  }
}

// Sends leftovers from earlier turns, with the mutex released around the system call. Returns true
// when none are left and false when the socket is still full.
bool Core::SendPendingTx(std::unique_lock<std::mutex>& lk) {
  while (!pending_tx_.empty()) {
    PendingTx& p = pending_tx_.front();
    lk.unlock();
    auto r = sock_->Send(p.to, p.data.data(), p.data.size(), p.seg);
    lk.lock();
    // Send counts packets, not bytes. A failed send counts the remainder as taken, which drops it
    // and leaves the repair to QUIC's loss recovery. For 3000 bytes at 1200 a packet that is 3.
    size_t taken = r.ok() ? *r : (p.data.size() + p.seg - 1) / p.seg;
    // The last packet may be short: 3 * 1200 is 3600, capped to 3000. If only 2 were taken, 600
    // bytes stay.
    size_t bytes = std::min(p.data.size(), taken * p.seg);
    if (bytes == p.data.size()) {
      pending_tx_.pop_front();
      continue;
    }
    p.data.erase(p.data.begin(), p.data.begin() + static_cast<ptrdiff_t>(bytes));
    return false;
  }
  return true;
}

bool Core::Flush(std::unique_lock<std::mutex>& lk, bool* more) {
  *more = false;
  // Older packets go first. While they do not fit, building new ones would just pile up more.
  if (!SendPendingTx(lk)) return true;
  uint64_t start = NowNs();
  // A copy, because WriteConn releases the mutex and a Dial on another thread may then grow
  // conns_.
  std::vector<std::shared_ptr<ConnState>> busy(conns_.begin(), conns_.end());
  // Start with a different connection each turn so that none always goes last.
  if (!busy.empty()) {
    // With three connections and turn_ at 5, writing starts with the one at index 2.
    std::rotate(busy.begin(), busy.begin() + static_cast<ptrdiff_t>(turn_++ % busy.size()),
                busy.end());
  }
  while (!busy.empty()) {
    // Connections with more to send are moved to the front of the list and get another round; the
    // others drop out.
    size_t keep = 0;
    for (size_t i = 0; i < busy.size(); i++) {
      ConnState& c = *busy[i];
      if (!c.Live() || c.close_pending) continue;
      if (WriteConn(c, lk)) busy[keep++] = busy[i];
      // Something left over means that the socket is full, so the other connections could not send
      // either.
      if (!pending_tx_.empty()) {
        *more = true;
        return true;
      }
    }
    busy.resize(keep);
    if (!busy.empty() && NowNs() - start >= kTurnNs) {
      *more = true;
      break;
    }
  }
  return false;
}

// Builds packets back to back in txbuf_ and hands them to the system in batches, until nothing is
// left, the socket is full or the send quantum is used up. The mutex is released during the sends,
// so state must be checked again after them.
bool Core::WriteConn(ConnState& c, std::unique_lock<std::mutex>& lk) {
  uint64_t ts = NowNs();
  size_t maxpl = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.nc);
  size_t quantum = ngtcp2_conn_get_send_quantum(c.nc);
  // For example, a quantum of 14400 with packets of 1200 allows 12 packets.
  size_t maxpkts = std::clamp<size_t>(quantum / maxpl, 1, kMaxBurst);
  size_t npkts = 0, total = 0, seg = 0, sent_total = 0;
  bool more = false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};

  // Sends the batch and resets the counters. It returns false when the system took only part of
  // it; the rest is then copied to pending_tx_, since txbuf_ is about to be reused.
  auto flush = [&]() -> bool {
    if (npkts == 0) return true;
    bool ok = true;
    if (!muted_) {
      sys::Addr to = c.remote;
      lk.unlock();
      auto r = sock_->Send(to, txbuf_.data(), total, seg);
      lk.lock();
      // As in SendPendingTx, an error counts as sent and ngtcp2 will repeat what was lost.
      size_t taken = r.ok() ? *r : npkts;
      if (taken < npkts) {
        PendingTx p;
        p.to = to;
        p.seg = seg;
        // With 3 packets taken at 1200 bytes each, the leftover starts at byte 3600.
        p.data.assign(txbuf_.data() + taken * seg, txbuf_.data() + total);
        pending_tx_.push_back(std::move(p));
        ok = false;
      }
    }
    sent_total += npkts;
    npkts = total = seg = 0;
    return ok;
  };

  for (;;) {
    // State may have changed while the lock was let go for sending.
    if (!c.Live() || c.close_pending) break;
    StreamState* s = nullptr;
    // Finds the first stream that can send, and drops entries that were canceled, finished or
    // blocked since they were queued.
    while (!c.sendq.empty()) {
      StreamState* f = c.sendq.front();
      if (f->SendPending() && !f->data_blocked) {
        s = f;
        break;
      }
      f->in_sendq = false;
      c.sendq.pop_front();
    }
    ngtcp2_vec vec[8];
    size_t nvec = 0;
    // Lets ngtcp2 leave a packet open while it has room, so that data of several streams can share
    // it.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // With no stream, ngtcp2 writes acknowledgements, handshake data and the like, and completes
    // an open packet.
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->sent_off;
      uint64_t base = s->chunks_base;
      // Points ngtcp2 at the unsent part of up to 8 chunks without copying. With chunks of 100 and
      // 50 bytes and sent_off at 120, the first is skipped and the second gives 30 bytes from
      // position 20.
      for (auto& ch : s->chunks) {
        if (nvec == 8) break;
        uint64_t end = base + ch.size();
        if (off < end) {
          size_t in = static_cast<size_t>(off - base);
          vec[nvec].base = ch.data() + in;
          vec[nvec].len = ch.size() - in;
          nvec++;
          off = end;
        }
        base = end;
      }
      // The FIN may go along only if these pieces reach the end of the data; with more than 8
      // chunks left it waits for a later round.
      if (s->fin_requested && off == s->write_off) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndata = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.nc, &ps.path, &pi, txbuf_.data() + total, maxpl,
                                               &ndata, flags, sid, nvec ? vec : nullptr, nvec, ts);
    // Has to come before the error check: with NGTCP2_ERR_WRITE_MORE the bytes are already in the
    // open packet, and offering them again would send them twice.
    if (s && ndata >= 0) {
      s->sent_off += static_cast<uint64_t>(ndata);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_off == s->write_off) s->fin_sent = true;
    }
    if (n < 0) {
      // The packet still has room; go round again for another stream, or with none to finish it.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Out of the queue until OnExtendMaxStreamData puts it back. Left in front, it would be
        // tried again and again.
        s->data_blocked = true;
        c.Dequeue(s);
        continue;
      }
      if (s && n == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (!s->write_canceled) s->stopped = true;  // the peer sent STOP_SENDING
        c.Dequeue(s);
        c.notify = true;
        continue;
      }
      if (s && n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        c.Dequeue(s);
        continue;
      }
      // Sends what is already built before the connection is failed.
      flush();
      FailConn(c, static_cast<int>(n));
      ApplyDeferred(c);
      return false;
    }
    // Nothing to send, or congestion control and pacing do not allow it now.
    if (n == 0) break;
    if (s && s->in_sendq && c.sendq.size() > 1 && c.sendq.front() == s) {
      // Take turns between streams, a packet at a time.
      c.sendq.pop_front();
      c.sendq.push_back(s);
    }
    s = nullptr;  // sending lets go of the lock, and the stream may go with it
    // Happens when a batch began with a small packet: after one of 300 bytes, a packet of 1200
    // cannot join a batch cut at 300.
    if (npkts > 0 && static_cast<size_t>(n) > seg) {
      // A GSO batch holds equal-sized packets (a shorter one only last): send the
      // batch so far and start a new one with this packet.
      std::vector<uint8_t> pkt(txbuf_.data() + total, txbuf_.data() + total + n);
      bool ok = flush();
      // Moves the packet to the front of the buffer, where the new batch starts.
      std::memcpy(txbuf_.data(), pkt.data(), pkt.size());
      // The socket is full. ngtcp2 already counts this packet as sent, so it is queued behind the
      // leftovers of its batch.
      if (!ok) {
        PendingTx p;
        p.to = c.remote;
        p.seg = pkt.size();
        p.data = std::move(pkt);
        pending_tx_.push_back(std::move(p));
        break;
      }
    }
    if (npkts == 0) seg = static_cast<size_t>(n);
    total += static_cast<size_t>(n);
    npkts++;
    // A GSO batch is equal-sized packets with a shorter one allowed only last.
    if (static_cast<size_t>(n) < seg || npkts == maxpkts) {
      // Read before flush resets the count.
      bool full = npkts == maxpkts;
      if (!flush()) {
        more = false;
        break;
      }
      if (full && sent_total >= maxpkts) {
        // The quantum is used up; Flush returns to this connection after the others have had their
        // turn.
        more = true;
        break;
      }
    }
  }
  if (!flush()) more = false;
  // ngtcp2 needs this after a burst to work out when pacing allows the next one.
  if (c.nc && c.Live()) ngtcp2_conn_update_pkt_tx_time(c.nc, ts);
  ApplyDeferred(c);
  return more && c.Live();
}

// Removes dead connections and recounts the open server handshakes. It runs on the I/O thread,
// which alone frees nc while a connection is in conns_.
void Core::Reap(uint64_t) {
  size_t hs = 0;
  for (size_t i = 0; i < conns_.size();) {
    ConnState& c = *conns_[i];
    if (c.phase != Phase::kDead) {
      if (c.server && !c.accepted) hs++;
      i++;
      continue;
    }
    // Waiters look at the cause, so a connection must not disappear without one.
    if (!c.cause.Ended()) {
      EndLocked(c, CloseCause{CloseCause::Kind::kLocal, 0, "endpoint closed", false}, false, 0, "");
    }
    // The routing entries are plain pointers and have to go before the connection does.
    for (const std::string& k : c.cids) {
      auto it = by_cid_.find(k);
      if (it != by_cid_.end() && it->second == &c) by_cid_.erase(it);
    }
    c.cids.clear();
    if (c.queued) {
      c.queued = false;
      for (auto it = accept_q_.begin(); it != accept_q_.end(); ++it) {
        if (it->get() == &c) {
          accept_q_.erase(it);
          break;
        }
      }
    }
    // The ngtcp2 and TLS objects go now; stream state stays for the handles.
    if (c.nc) ngtcp2_conn_del(c.nc);
    // Null tells handles that ngtcp2 must no longer be called for this connection.
    c.nc = nullptr;
    if (c.tls) gnutls_deinit(c.tls);
    c.tls = nullptr;
    for (auto& [id, s] : c.streams) {
      s->closed = true;
      // Freed after ngtcp2_conn_del, because until then ngtcp2 may point into the chunks.
      s->chunks.clear();
      s->in_sendq = false;
    }
    c.sendq.clear();
    c.cv.notify_all();
    // May destroy c, so this is its last use. The index stays, as the next connection moves into
    // this place.
    conns_.erase(conns_.begin() + static_cast<ptrdiff_t>(i));
  }
  handshakes_ = hs;
}

// Returns nanoseconds until the earliest timer, 0 if one is due, and -1 if there is none.
int64_t Core::NextTimeout(uint64_t now) {
  uint64_t next = UINT64_MAX;
  for (auto& c : conns_) {
    if (c->Live()) {
      next = std::min<uint64_t>(next, ngtcp2_conn_get_expiry(c->nc));
    } else if (c->phase == Phase::kClosing || c->phase == Phase::kDraining) {
      next = std::min(next, c->drop_at);
    }
  }
  if (next == UINT64_MAX) return -1;
  return next > now ? static_cast<int64_t>(next - now) : 0;
}

// The I/O thread. A turn runs timers, writes, reaps and calls end callbacks, then waits for
// datagrams or a wake and feeds what arrived.
void Core::Run() {
  bool destroyed = false;
  std::unique_lock lk(mu);
  destroyed_flag_ = &destroyed;
  thread_id_ = std::this_thread::get_id();
  int idle_spins = 0;
  for (;;) {
    // Cleared under the mutex before the work starts, so a kick that comes while Flush has
    // released it causes another turn.
    wake_pending_ = false;
    // Sampled before Service, so that the last turn still writes the closes that Close has queued.
    bool stopping = stop_;
    uint64_t now = NowNs();
    Service(now);
    bool more = false;
    bool full = Flush(lk, &more);
    Reap(now);
    if (!callbacks_.empty()) {
      lk.unlock();
      RunCallbacks();
      // The mutex is gone with the Core, so it must not be locked again. lk does not hold it at
      // this point, and its destructor leaves it alone.
      if (destroyed) return;  // the last reference went away in a callback
      lk.lock();
    }
    if (stopping) break;
    NotifyWaiters(lk);
    int64_t timeout = more ? 0 : NextTimeout(NowNs());
    // ngtcp2 wants us back at once; if that keeps happening with nothing to do,
    // yield a little rather than spin.
    if (timeout != 0 || more) {
      // From the ninth such turn in a row the wait becomes 20000 ns, that is 20 microseconds.
      idle_spins = 0;
    } else if (++idle_spins > 8) {
      timeout = 20000;
    }
    lk.unlock();
    // Still busy: let application threads that just woke (a reader with new data,
    // a writer with room again) run before the next turn rather than after it.
    if (more) std::this_thread::yield();
    sys::WaitResult w = sock_->Wait(full, timeout);
    size_t n = 0;
    Error rerr;
    if (w.readable || w.failed) {
      // Runs without the mutex; the slots belong to this thread.
      auto r = sock_->Recv(slots_, nslots_);
      if (r.ok()) {
        n = *r;
      } else {
        rerr = r.error();
      }
    }
    lk.lock();
    if (n > 0 || w.readable) idle_spins = 0;
    // Muted: what was received is thrown away.
    if (muted_) continue;
    for (size_t i = 0; i < n; i++) {
      const sys::RecvSlot& sl = slots_[i];
      // The system may join several datagrams of one sender in a slot. With len 3000 and seg 1200,
      // Feed gets 1200, 1200 and 600 bytes; seg 0 means a single datagram.
      size_t step = sl.seg ? sl.seg : sl.len;
      for (size_t off = 0; off < sl.len; off += step) {
        Feed(sl.buf + off, std::min(step, sl.len - off), sl.from);
      }
    }
    // Readers learn of new data now, not after this turn's writing.
    if (n > 0) NotifyWaiters(lk);
    if (rerr && Is(rerr, sys::ErrRefused)) Refused();
  }
  // Closing: every connection has been told; let go of the ngtcp2 state.
  for (auto& c : conns_) {
    if (c->phase != Phase::kDead) c->phase = Phase::kDead;
  }
  // Frees ngtcp2 and TLS state without the usual wait in kClosing, and wakes remaining waiters.
  Reap(NowNs());
  lk.unlock();
  RunCallbacks();
}

}  // namespace detail

using detail::Core;
using detail::ConnState;
using detail::StreamState;

// ---- streams ----

namespace {

// Falls back to the plain sentinel if no cause was recorded.
Error ConnError(const ConnState& c) { return c.end_err ? c.end_err : ErrConnClosed; }

Error TimeoutError(const char* what) { return Wrap(ErrTimeout, fmt::format("quic: {}", what)); }

// Returns at least one byte, or an error; an empty buffer gives 0 at once. The order of the checks
// sets what wins: a cancel, then a reset, then buffered data, then end of stream, then the
// connection's end, then the deadline.
Result<size_t> DoRead(Core& core, ConnState& c, StreamState& s, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lk(core.mu);
  for (;;) {
    if (s.read_canceled) {
      return CodeError(ErrStreamCanceled, fmt::format("quic: read on canceled stream {}", s.id),
                       s.read_cancel_code);
    }
    if (s.reset_received) {
      return CodeError(ErrStreamReset, fmt::format("quic: stream {} reset by peer", s.id),
                       s.reset_code);
    }
    // When this side ended the connection, buffered data is withheld. After a close by the peer or
    // an idle timeout, the reader may still drain it and see the end of the stream.
    bool ended_here = c.cause.Ended() && !c.cause.remote &&
                      c.cause.kind != CloseCause::Kind::kIdleTimeout;
    size_t avail = s.Unread();
    if (avail > 0 && !ended_here) {
      size_t n = s.rx.Read(buf.data(), std::min(avail, buf.size()));
      // Credit goes back as the application reads, so a slow reader holds the
      // sender back instead of piling data up here.
      if (c.nc && c.Live()) {
        // A closed stream is unknown to ngtcp2, but its bytes still count against the connection's
        // window, which is credited either way.
        if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.nc, s.id, n);
        ngtcp2_conn_extend_max_offset(c.nc, n);
        core.ApplyDeferred(c);
        // The window update goes out with the I/O thread's next write. Wake it
        // when enough credit has gathered, or when this reader is about to wait
        // (the sender may be waiting for exactly this credit).
        s.unannounced += n;
        c.unannounced += n;
        // With a stream window of 1 MiB the thread is woken after 256 KiB read, or sooner when the
        // buffer runs empty.
        if (s.Unread() == 0 || s.unannounced >= core.opts_.stream_window / 4 ||
            c.unannounced >= core.opts_.conn_window / 4) {
          s.unannounced = 0;
          c.unannounced = 0;
          core.KickLocked();
        }
      }
      return n;
    }
    if (s.fin_received && !ended_here) {
      s.eof_seen = true;
      return ErrEOF;
    }
    if (c.cause.Ended()) return ConnError(c);
    std::optional<TimePoint> dl = s.read_deadline;
    if (dl && Clock::now() >= *dl) return TimeoutError("read");
    if (dl) {
      c.cv.wait_until(lk, *dl);
    } else {
      // Wakeups meant for other streams land here too; the loop checks everything again, including
      // a changed deadline.
      c.cv.wait(lk);
    }
  }
}

// Empty when writing is allowed. The stream's own end is reported ahead of the connection's, as it
// is the more exact answer.
Error WriteBlocked(const ConnState& c, const StreamState& s) {
  if (s.write_canceled) {
    return CodeError(ErrStreamCanceled, fmt::format("quic: write on canceled stream {}", s.id),
                     s.write_cancel_code);
  }
  if (s.stopped) {
    return CodeError(ErrStreamStopped, fmt::format("quic: stream {} stopped by peer", s.id),
                     s.stop_code);
  }
  if (c.cause.Ended()) return ConnError(c);
  if (s.fin_requested) return Errorf("quic: write on closed stream {}", s.id);
  return Error();
}

// Returns when the data is buffered, not when it is sent or received. On an error, a first part
// may already be queued, and how much is not reported.
Error DoWrite(Core& core, ConnState& c, StreamState& s, std::span<const uint8_t> data) {
  std::unique_lock lk(core.mu);
  size_t done = 0;
  // At least 1, as a limit of 0 would leave writers waiting for room that cannot appear.
  const size_t cap = std::max<size_t>(core.opts_.stream_send_buffer, 1);
  while (done < data.size()) {
    if (Error e = WriteBlocked(c, s)) return e;
    // Counts bytes until they are acknowledged, since ngtcp2 may need them again for a
    // retransmission.
    uint64_t buffered = s.write_off - s.acked_off;
    if (buffered >= cap) {
      std::optional<TimePoint> dl = s.write_deadline;
      if (dl && Clock::now() >= *dl) return TimeoutError("write");
      if (dl) {
        c.cv.wait_until(lk, *dl);
      } else {
        c.cv.wait(lk);
      }
      continue;
    }
    // An expired deadline stops the write even if there is room.
    if (std::optional<TimePoint> dl = s.write_deadline; dl && Clock::now() >= *dl) {
      return TimeoutError("write");
    }
    // With a limit of 4 MiB, 3.5 MiB buffered and 2 MiB to write, this takes 0.5 MiB and waits for
    // acknowledgements before the next piece.
    size_t take = std::min<size_t>({data.size() - done, cap - buffered, kChunk});
    const uint8_t* src = data.data() + done;
    if (!s.chunks.empty() && s.chunks.back().capacity() - s.chunks.back().size() >= take) {
      // Fits without reallocating, so bytes ngtcp2 already points at stay put.
      s.chunks.back().insert(s.chunks.back().end(), src, src + take);
    } else if (take <= kSmallChunk) {
      std::vector<uint8_t> ch;
      ch.reserve(kSmallChunk);
      ch.insert(ch.end(), src, src + take);
      s.chunks.push_back(std::move(ch));
    } else {
      // Copy big pieces without holding the endpoint's lock.
      lk.unlock();
      std::vector<uint8_t> ch(src, src + take);
      lk.lock();
      // The stream may have been canceled or the connection ended during the copy. Another writer
      // may also have added its data, so pieces of concurrent writes can interleave.
      if (Error e = WriteBlocked(c, s)) return e;
      s.chunks.push_back(std::move(ch));
    }
    s.write_off += take;
    done += take;
    // Does nothing for a stream waiting for flow control; its data goes out after the peer's
    // credit arrives.
    c.Enqueue(&s);
    core.KickLocked();
  }
  return Error();
}

// Requests a FIN after the buffered data and returns without waiting for delivery. Closing again
// succeeds, unless the stream was canceled or stopped.
Error DoClose(Core& core, ConnState& c, StreamState& s) {
  std::lock_guard lk(core.mu);
  if (s.fin_requested && !s.write_canceled && !s.stopped) return Error();
  if (Error e = WriteBlocked(c, s)) return e;
  s.fin_requested = true;
  c.Enqueue(&s);
  core.KickLocked();
  return Error();
}

// Resets the sending side; data not yet sent is abandoned. It has no effect after an earlier
// cancel or a stop by the peer. The chunks stay until ngtcp2 closes the stream, because it may
// still point into them.
void DoCancelWrite(Core& core, ConnState& c, StreamState& s, uint64_t code) {
  {
    std::lock_guard lk(core.mu);
    if (s.write_canceled || s.stopped) return;
    s.write_canceled = true;
    s.write_cancel_code = code;
    c.Dequeue(&s);
    if (c.nc && c.Live() && !s.closed) {
      ngtcp2_conn_shutdown_stream_write(c.nc, s.id, code);
      core.ApplyDeferred(c);
      core.KickLocked();
    }
    c.cv.notify_all();
  }
  // ApplyDeferred can end a connection, so callbacks may be waiting; they run without the mutex.
  core.RunCallbacks();
}

// Drops buffered data and asks the peer to stop sending. It does nothing once the reader has seen
// the end of the stream or a reset.
void DoCancelRead(Core& core, ConnState& c, StreamState& s, uint64_t code) {
  std::lock_guard lk(core.mu);
  if (s.read_canceled || s.reset_received || s.eof_seen) return;
  s.read_canceled = true;
  s.read_cancel_code = code;
  c.conn_credit += s.Unread();  // what was delivered but will not be read
  s.rx.Clear();
  if (c.nc && c.Live()) {
    if (!s.closed) ngtcp2_conn_shutdown_stream_read(c.nc, s.id, code);
    core.ApplyDeferred(c);
    core.KickLocked();
  }
  c.cv.notify_all();
}

void SetStreamDeadline(Core& core, ConnState& c, std::optional<TimePoint>& field,
                 std::optional<TimePoint> t) {
  // Wakes waiters so that a read or write already blocked picks up the new deadline. An empty
  // value removes the limit.
  std::lock_guard lk(core.mu);
  field = t;
  c.cv.notify_all();
}

// A handle dropped without finishing its directions ends them, so neither the peer
// nor the flow-control windows wait for it forever.
void Abandon(Core& core, ConnState& c, StreamState& s) {
  bool cancel_write, cancel_read;
  {
    std::lock_guard lk(core.mu);
    // The decision is made under the mutex, but the cancels run after the block, as they lock the
    // same mutex themselves.
    cancel_write = s.HasSend() && !s.fin_requested && !s.write_canceled && !s.stopped;
    // If the FIN is here and its data was read, there is nothing left to stop, even if the reader
    // did not ask for the end of the stream.
    cancel_read = s.HasRecv() && !s.read_canceled && !s.reset_received && !s.eof_seen &&
                  !(s.fin_received && s.Unread() == 0);
    if (!cancel_read && s.Unread() > 0) {
      c.conn_credit += s.Unread();
      s.rx.Clear();
      core.KickLocked();
    }
  }
  if (cancel_write) DoCancelWrite(core, c, s, 0);
  if (cancel_read) DoCancelRead(core, c, s, 0);
}

}  // namespace

// A stream handle shares its Conn, so the connection and the Core outlive it.
Stream::Stream(std::shared_ptr<Conn> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}
// Directions still unfinished are canceled with code 0. After Close the buffered data keeps going
// out, as long as something else holds the connection.
Stream::~Stream() { Abandon(*conn_->core_, *conn_->st_, *st_); }
int64_t Stream::ID() const { return st_->id; }
Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  return DoRead(*conn_->core_, *conn_->st_, *st_, buf);
}
Error Stream::Write(std::span<const uint8_t> data) {
  return DoWrite(*conn_->core_, *conn_->st_, *st_, data);
}
Error Stream::Close() { return DoClose(*conn_->core_, *conn_->st_, *st_); }
void Stream::CancelWrite(uint64_t code) { DoCancelWrite(*conn_->core_, *conn_->st_, *st_, code); }
void Stream::CancelRead(uint64_t code) { DoCancelRead(*conn_->core_, *conn_->st_, *st_, code); }
void Stream::SetReadDeadline(std::optional<TimePoint> t) {
  SetStreamDeadline(*conn_->core_, *conn_->st_, st_->read_deadline, t);
}
void Stream::SetWriteDeadline(std::optional<TimePoint> t) {
  SetStreamDeadline(*conn_->core_, *conn_->st_, st_->write_deadline, t);
}
// Sets the two deadlines one after the other, taking the mutex for each.
void Stream::SetDeadline(std::optional<TimePoint> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

SendStream::SendStream(std::shared_ptr<Conn> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}
// This handle has no receiving side, so Abandon can only reset the sending one.
SendStream::~SendStream() { Abandon(*conn_->core_, *conn_->st_, *st_); }
int64_t SendStream::ID() const { return st_->id; }
Error SendStream::Write(std::span<const uint8_t> data) {
  return DoWrite(*conn_->core_, *conn_->st_, *st_, data);
}
Error SendStream::Close() { return DoClose(*conn_->core_, *conn_->st_, *st_); }
void SendStream::CancelWrite(uint64_t code) {
  DoCancelWrite(*conn_->core_, *conn_->st_, *st_, code);
}
void SendStream::SetWriteDeadline(std::optional<TimePoint> t) {
  SetStreamDeadline(*conn_->core_, *conn_->st_, st_->write_deadline, t);
}

RecvStream::RecvStream(std::shared_ptr<Conn> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}
// Stops the peer from sending if the stream was not read to its end.
RecvStream::~RecvStream() { Abandon(*conn_->core_, *conn_->st_, *st_); }
int64_t RecvStream::ID() const { return st_->id; }
Result<size_t> RecvStream::Read(std::span<uint8_t> buf) {
  return DoRead(*conn_->core_, *conn_->st_, *st_, buf);
}
void RecvStream::CancelRead(uint64_t code) {
  DoCancelRead(*conn_->core_, *conn_->st_, *st_, code);
}
void RecvStream::SetReadDeadline(std::optional<TimePoint> t) {
  SetStreamDeadline(*conn_->core_, *conn_->st_, st_->read_deadline, t);
}

// ---- connections ----

Conn::Conn(std::shared_ptr<Core> core, std::shared_ptr<ConnState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

// Runs when the connection handle and its stream handles are gone. It closes with code 0 unless
// the connection has already ended. Data still buffered for sending is not written after that, so
// keep a handle until the peer has what it needs.
Conn::~Conn() {
  {
    std::lock_guard lk(core_->mu);
    core_->EndLocked(*st_, CloseCause{CloseCause::Kind::kLocal, 0, "connection released", false},
                     true, 0, "");
  }
  core_->RunCallbacks();
}

// Waits for a stream the peer opened. Once the connection has ended, its error is returned even if
// streams are still queued.
Result<std::shared_ptr<Stream>> Conn::AcceptStream(const Context& ctx) {
  std::unique_lock lk(core_->mu);
  ConnState& c = *st_;
  ctx.Wait(c.cv, lk, [&] { return c.cause.Ended() || !c.accept_bidi.empty(); });
  if (c.cause.Ended()) return ConnError(c);
  if (c.accept_bidi.empty()) return Wrap(ctx.Err() ? ctx.Err() : ErrTimeout, "quic: accept stream");
  auto s = std::move(c.accept_bidi.front());
  c.accept_bidi.pop_front();
  lk.unlock();
  return std::shared_ptr<Stream>(new Stream(shared_from_this(), std::move(s)));
}

Result<std::shared_ptr<RecvStream>> Conn::AcceptUniStream(const Context& ctx) {
  std::unique_lock lk(core_->mu);
  ConnState& c = *st_;
  ctx.Wait(c.cv, lk, [&] { return c.cause.Ended() || !c.accept_uni.empty(); });
  if (c.cause.Ended()) return ConnError(c);
  if (c.accept_uni.empty()) {
    return Wrap(ctx.Err() ? ctx.Err() : ErrTimeout, "quic: accept stream");
  }
  auto s = std::move(c.accept_uni.front());
  c.accept_uni.pop_front();
  lk.unlock();
  return std::shared_ptr<RecvStream>(new RecvStream(shared_from_this(), std::move(s)));
}

// Opens a stream, waiting while the peer's limit is reached. It tries again after a wakeup because
// another thread may have taken the new place.
Result<std::shared_ptr<Stream>> Conn::OpenStreamSync(const Context& ctx) {
  std::unique_lock lk(core_->mu);
  ConnState& c = *st_;
  auto can_open = [&] {
    return c.cause.Ended() || !c.nc || ngtcp2_conn_get_streams_bidi_left(c.nc) > 0;
  };
  for (;;) {
    if (c.cause.Ended() || !c.nc || !c.Live()) return ConnError(c);
    int64_t id;
    // No per-stream pointer is given to ngtcp2; the callbacks find streams by id in the map.
    int rv = ngtcp2_conn_open_bidi_stream(c.nc, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>();
      s->id = id;
      s->bidi = true;
      s->local = true;
      c.streams[id] = s;
      lk.unlock();
      return std::shared_ptr<Stream>(new Stream(shared_from_this(), std::move(s)));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return Errorf("quic: open stream: {}", ngtcp2_strerror(rv));
    // Looked at after the attempt, so a finished ctx fails only when the open would have to wait.
    if (Error e = ctx.Err()) return Wrap(e, "quic: open stream");
    ctx.Wait(c.cv, lk, can_open);
  }
}

// Unlike OpenStreamSync this does not wait: at the limit it returns ErrStreamLimit.
Result<std::shared_ptr<SendStream>> Conn::OpenUniStream() {
  std::unique_lock lk(core_->mu);
  ConnState& c = *st_;
  if (c.cause.Ended() || !c.nc || !c.Live()) return ConnError(c);
  int64_t id;
  int rv = ngtcp2_conn_open_uni_stream(c.nc, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return ErrStreamLimit;
  if (rv != 0) return Errorf("quic: open stream: {}", ngtcp2_strerror(rv));
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->bidi = false;
  s->local = true;
  c.streams[id] = s;
  lk.unlock();
  return std::shared_ptr<SendStream>(new SendStream(shared_from_this(), std::move(s)));
}

// Records the end at once and leaves sending the close to the I/O thread. Buffered stream data is
// not flushed first.
void Conn::CloseWithError(uint64_t code, std::string_view reason) {
  {
    std::lock_guard lk(core_->mu);
    core_->EndLocked(*st_,
                     CloseCause{CloseCause::Kind::kApplication, code, std::string(reason), false},
                     true, code, std::string(reason));
  }
  core_->RunCallbacks();
}

CloseCause Conn::Cause() const {
  std::lock_guard lk(core_->mu);
  return st_->cause;
}

// Empty while the connection is open.
Error Conn::Err() const {
  std::lock_guard lk(core_->mu);
  return st_->end_err;
}

// until bounds the wait in addition to ctx.
bool Conn::WaitEnded(const Context& ctx, std::optional<TimePoint> until) {
  std::unique_lock lk(core_->mu);
  return ctx.Wait(st_->cv, lk, [&] { return st_->cause.Ended(); }, until);
}

// fn runs once: here on the calling thread if the connection has already ended, otherwise later on
// whichever thread runs the collected callbacks. That can be the I/O thread, which does nothing
// else meanwhile, so fn should be quick.
void Conn::OnEnded(std::function<void()> fn) {
  {
    std::lock_guard lk(core_->mu);
    if (!st_->cause.Ended()) {
      st_->on_end.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::string Conn::ALPN() const {
  std::lock_guard lk(core_->mu);
  return st_->alpn;
}

std::vector<std::vector<uint8_t>> Conn::PeerCertificates() const {
  std::lock_guard lk(core_->mu);
  return st_->peer_certs;
}

std::string Conn::LocalAddr() const { return core_->Addr(); }
// Needs no mutex, since the address is set before a handle exists and is not changed afterwards.
std::string Conn::RemoteAddr() const { return sys::FormatAddr(st_->remote); }
// Silences the whole endpoint, including other connections on the same socket.
void Conn::VanishForTesting() { core_->Mute(); }

// ---- listener and endpoint ----

Listener::Listener(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Connections already accepted outlive the listener; they hold the Core themselves.
Listener::~Listener() { Close(); }

Result<std::shared_ptr<Conn>> Listener::Accept(const Context& ctx) {
  auto c = core_->Accept(ctx);
  if (!c.ok()) return c.error();
  return std::shared_ptr<Conn>(new Conn(core_, std::move(*c)));
}

void Listener::Close() { core_->CloseListener(); }
std::string Listener::Addr() const { return core_->Addr(); }

Endpoint::Endpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Dropping the endpoint handle closes nothing while a listener or connection still shares the
// Core. Endpoint::Close ends them explicitly.
Endpoint::~Endpoint() = default;

Result<std::shared_ptr<Endpoint>> Endpoint::Open(std::string_view local, const Options& opts) {
  auto addr = sys::Resolve(local, true);
  if (!addr.ok()) return addr.error();
  auto core = Core::Open(*addr, opts, nullptr);
  if (!core.ok()) return core.error();
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(*core)));
}

Result<std::shared_ptr<Listener>> Endpoint::Listen(const TlsConfig& tls) {
  if (Error e = core_->Listen(tls)) return e;
  return std::shared_ptr<Listener>(new Listener(core_));
}

Result<std::shared_ptr<Conn>> Endpoint::Dial(const Context& ctx, std::string_view addr,
                                             const TlsConfig& tls) {
  auto dest = sys::Resolve(addr, false);
  if (!dest.ok()) return Wrap(dest.error(), fmt::format("quic: dial {}", addr));
  auto c = core_->Dial(ctx, addr, *dest, tls);
  if (!c.ok()) return c.error();
  return std::shared_ptr<Conn>(new Conn(core_, std::move(*c)));
}

std::string Endpoint::Addr() const { return core_->Addr(); }
void Endpoint::Close() { core_->Close(); }

Result<std::shared_ptr<Listener>> Listen(std::string_view addr, const TlsConfig& tls,
                                         const Options& opts) {
  auto ep = Endpoint::Open(addr, opts);
  if (!ep.ok()) return ep.error();
  // The endpoint handle goes away here and the listener keeps the Core. The socket lasts until the
  // listener and its connections are gone.
  return (*ep)->Listen(tls);
}

Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view addr, const TlsConfig& tls,
                                   const Options& opts) {
  if (Error e = ctx.Err()) return Wrap(e, fmt::format("quic: dial {}", addr));
  auto dest = sys::Resolve(addr, false);
  if (!dest.ok()) return Wrap(dest.error(), fmt::format("quic: dial {}", addr));
  // A socket of its own, connected, so that "nothing listens there" comes back as
  // an error at once instead of as silence.
  auto local = sys::Resolve(dest->IsV6() ? "[::]:0" : "0.0.0.0:0", true);
  if (!local.ok()) return local.error();
  // A dial through here has a socket and an I/O thread to itself, and dest must match the family
  // of the local address chosen above.
  auto core = Core::Open(*local, opts, &*dest);
  if (!core.ok()) return Wrap(core.error(), fmt::format("quic: dial {}", addr));
  auto c = (*core)->Dial(ctx, addr, *dest, tls);
  if (!c.ok()) return c.error();
  // The connection becomes the sole owner of the Core, so releasing it also ends the thread and
  // closes the socket.
  return std::shared_ptr<Conn>(new Conn(std::move(*core), std::move(*c)));
}

}  // namespace vl::quic
