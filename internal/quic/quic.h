// A blocking, thread-safe QUIC transport over ngtcp2 and GnuTLS.
//
// An Endpoint owns one UDP socket and one I/O thread, which alone drives the QUIC
// state machines: it reads datagrams, runs timers and writes packets. Callers on any
// thread block in Accept, Read, Write and friends on condition variables; every
// blocking call ends on its context, its deadline, the end of its connection, or
// Close. Listen and Dial make an endpoint of their own; Endpoint::Open lets one
// socket carry a listener and any number of dialled connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace vl::quic {

namespace detail {
class Core;
struct ConnState;
struct StreamState;
struct TestAccess;
}  // namespace detail

// Sentinels, compared with vl::Is through wrapping.
extern const Error ErrConnClosed;        // "quic: connection closed": any end of a connection
extern const Error ErrApplicationClose;  // an application close by either side (is ErrConnClosed)
extern const Error ErrIdleTimeout;       // the idle timeout (is ErrConnClosed)
extern const Error ErrLocalCancel;       // ended by this side without a close code (is ErrConnClosed)
extern const Error ErrTransport;         // a transport or handshake error (is ErrConnClosed)
extern const Error ErrStreamReset;       // the peer reset the stream it sends on
extern const Error ErrStreamStopped;     // the peer asked us to stop sending (cancel-read)
extern const Error ErrStreamCanceled;    // this side cancelled that direction of the stream
extern const Error ErrStreamLimit;       // the peer allows no more streams for now
extern const Error ErrListenerClosed;    // "quic: listener closed"

// The application error code carried by a reset, stop or cancel error anywhere in
// err's chain; none for other errors (and for a stop whose code is not yet known).
std::optional<uint64_t> StreamErrorCode(const Error& err);

struct CloseCause;

// The connection end that err carries anywhere in its chain (a dial that failed, a
// read on a connection that has ended): its kind, code and side, and the reason
// where it was plain text; kind None when err carries none.
CloseCause EndOf(const Error& err);

// Why a connection ended.
struct CloseCause {
  enum class Kind {
    None,         // still alive
    Application,  // an application close with code and reason
    IdleTimeout,  // nothing heard from the peer for the idle timeout
    Local,        // cancelled on this side (dial abandoned, endpoint closed, handle dropped)
    Transport,    // a transport error, including failed handshakes
  };
  Kind kind = Kind::None;
  uint64_t code = 0;    // the application or transport error code
  std::string reason;   // the reason text that came with the close
  bool remote = false;  // the peer made the close (application and transport kinds)

  bool Ended() const { return kind != Kind::None; }
  // A one-line text for logs, e.g. `quic: closed by peer: code 3 "replaced by a new viewer"`.
  std::string String() const;
  // An error that describes this end; Is() matches ErrConnClosed and the kind's sentinel.
  Error ToError() const;
};

// Runs on the endpoint's I/O thread inside the TLS handshake with the peer's
// certificate chain (DER, leaf first; empty when it sent none). Returns empty to
// accept, otherwise the refusal text, which then appears in Dial's error. It must
// not block and must not call into this module.
using VerifyPeer = std::function<std::string(const std::vector<std::vector<uint8_t>>& chain)>;

// A listener's answer to a new client (TlsConfig::admit).
enum class Admission { Accept, Refuse, Validate };

struct TlsConfig {
  // This side's certificate chain followed by its private key, in PEM.
  std::string identity_pem;
  // Application protocols in order of preference. A listener picks the first of its
  // own list that the client offers; no overlap fails the handshake.
  std::vector<std::string> alpn;
  // The dialling side's check of the host (a listener accepts any client
  // certificate unless this is set).
  VerifyPeer verify;
  // A listener's first word on a client, from its address alone ("192.0.2.1:5000"),
  // before any handshake work; validated says the client has shown that it receives
  // what is sent to that address (it came back with a Retry token of ours), so the
  // address is not made up. Refuse answers CONNECTION_REFUSED and keeps no state,
  // which is the cheapest answer to a source that is not wanted anyway; Validate
  // asks an unvalidated client to come back with a token first (a Retry, one round
  // trip), for a decision that a forged address must not be able to spend. Runs on
  // the I/O thread for the first packet of every new connection: it must be quick,
  // must not block and must not call into this module.
  std::function<Admission(std::string_view address, bool validated)> admit;
};

// How long a listener's Retry token stays good. A client answers a Retry at once;
// the bound keeps a token seen on the path from being used for long.
inline constexpr Duration RetryTokenLife = std::chrono::seconds(10);

// Transport settings. The defaults are the product's profile; tests shorten them.
struct Options {
  Duration idle_timeout = std::chrono::seconds(45);
  Duration keep_alive = std::chrono::seconds(5);  // zero: no keep-alive
  // Handshakes on a listener that do not finish in this time are dropped. A Dial is
  // bounded by its context alone.
  Duration handshake_timeout = std::chrono::seconds(10);
  // Handshakes a listener carries at once, in all and from one source host (the
  // address without its port). Each unfinished handshake holds its connection and
  // TLS state until it finishes, fails or times out; these bound what clients that
  // never finish can hold. Anyone can send an Initial with someone else's address,
  // so while a source host has its share of unfinished handshakes, or all the room
  // is taken, a new client is first asked to prove its address with a Retry (kept
  // nothing for; the token is bound to its address and lives RetryTokenLife), and
  // only handshakes of proven addresses count against a host's share: a flood
  // with a viewer's address costs that viewer one round trip, not its way in. A
  // proven host beyond its share is refused with CONNECTION_REFUSED (a viewer needs
  // one handshake at a time, but several people behind one address, or a client
  // that fills the host's admission gate on purpose, dial side by side); a proven
  // client that finds all the room taken makes the oldest unfinished handshake give
  // way, one of an unproven address first.
  size_t max_handshakes = 64;
  size_t max_handshakes_per_source = 16;
  size_t packet_size = 1200;  // largest UDP payload sent
  bool path_mtu_discovery = false;

  // A stream's window is smaller than the connection's, so one unread picture
  // leaves room for the control stream. Several large streams queued at once and
  // read one by one in order once stalled the connection for good (five 2.9 MB
  // pictures did): their unread data filled its window. Unidirectional streams
  // are therefore sent lowest id first, each to its end, and credit returned by
  // reading goes to the stream being read; a version-2 host also keeps the
  // updates behind the oldest unacknowledged one small.
  uint64_t stream_window = 1u << 20;      // initial receive window per stream
  uint64_t conn_window = 3u << 19;        // initial receive window per connection
  uint64_t max_stream_window = 16u << 20; // receive windows grow up to these
  uint64_t max_conn_window = 24u << 20;
  uint64_t max_streams_bidi = 100;        // peer-opened streams open at once
  uint64_t max_streams_uni = 100;
  // Write blocks while a stream holds more than this many unacknowledged bytes.
  size_t stream_send_buffer = 16u << 20;
  size_t socket_buffer = 8u << 20;
  // Only the plain one-datagram socket calls (what a Windows build has).
  bool plain_io = false;
};

class Conn;
class Listener;

// A bidirectional stream. Read and Write may be used from two threads at once; each
// direction expects one caller at a time.
class Stream final : public ByteStream {
 public:
  ~Stream() override;
  int64_t ID() const;

  // n > 0 bytes, or an error: ErrEOF after a clean end, ErrStreamReset (with its
  // code), ErrTimeout when the read deadline has passed (the stream stays usable),
  // or the connection's end.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Queues all of data for sending. Blocks while the stream's send buffer is full;
  // ErrTimeout when the write deadline passes first (what was queued stays queued).
  Error Write(std::span<const uint8_t> data) override;
  // Ends the sending direction cleanly (FIN) after the queued data.
  Error Close();
  // Abandons the sending direction: the peer's reads fail with the code.
  void CancelWrite(uint64_t code);
  // Abandons the receiving direction: the peer's writes fail with the code.
  void CancelRead(uint64_t code);
  // nullopt removes a deadline. A change also applies to a call already waiting.
  void SetReadDeadline(std::optional<TimePoint> t);
  void SetWriteDeadline(std::optional<TimePoint> t);
  void SetDeadline(std::optional<TimePoint> t);

 private:
  friend class Conn;
  Stream(std::shared_ptr<Conn> conn, std::shared_ptr<detail::StreamState> st);
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<detail::StreamState> st_;
};

// The sending side of a unidirectional stream.
class SendStream final : public Writer {
 public:
  ~SendStream() override;
  int64_t ID() const;
  Error Write(std::span<const uint8_t> data) override;
  Error Close();
  void CancelWrite(uint64_t code);
  void SetWriteDeadline(std::optional<TimePoint> t);

 private:
  friend class Conn;
  SendStream(std::shared_ptr<Conn> conn, std::shared_ptr<detail::StreamState> st);
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<detail::StreamState> st_;
};

// The receiving side of a unidirectional stream.
class RecvStream final : public Reader {
 public:
  ~RecvStream() override;
  int64_t ID() const;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  void CancelRead(uint64_t code);
  void SetReadDeadline(std::optional<TimePoint> t);

 private:
  friend class Conn;
  RecvStream(std::shared_ptr<Conn> conn, std::shared_ptr<detail::StreamState> st);
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<detail::StreamState> st_;
};

// What session code needs of a connection beyond its streams; tests can fake it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::string RemoteAddr() const = 0;
  // Closes with an application error code and reason. The first close wins; later
  // calls do nothing.
  virtual void CloseWithError(uint64_t code, std::string_view reason) = 0;
  // Kind None while the connection lives.
  virtual CloseCause Cause() const = 0;
};

// A QUIC connection. Dropping the last reference (streams hold one) closes it with
// a local cancellation if it is still open.
class Conn final : public Connection, public std::enable_shared_from_this<Conn> {
 public:
  ~Conn() override;

  Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx);
  Result<std::shared_ptr<RecvStream>> AcceptUniStream(const Context& ctx);
  // Waits under ctx until the peer allows another bidirectional stream.
  Result<std::shared_ptr<Stream>> OpenStreamSync(const Context& ctx);
  // Does not wait: ErrStreamLimit when the peer allows no more streams right now.
  Result<std::shared_ptr<SendStream>> OpenUniStream();

  void CloseWithError(uint64_t code, std::string_view reason) override;
  CloseCause Cause() const override;
  // Empty while alive; the end as an error (CloseCause::ToError) afterwards.
  Error Err() const;
  // Blocks until the connection ends (true) or ctx ends or until passes (false).
  bool WaitEnded(const Context& ctx = Context(), std::optional<TimePoint> until = std::nullopt);
  // fn runs once when the connection ends (at once if it has). It runs on the I/O
  // thread or the closing caller's thread, with no lock of this module held; it
  // must be quick and must keep what it touches alive.
  void OnEnded(std::function<void()> fn);

  std::string ALPN() const;
  // What the transport knows of the path: its smoothed round trip and the rate it
  // has measured deliveries at (0 before any). Zeros once the connection has gone.
  struct PathStats {
    Duration SmoothedRTT{0};
    Duration MinRTT{0};
    uint64_t DeliveryRate = 0;  // bytes per second
    uint64_t CongestionWindow = 0;
  };
  PathStats Path() const;
  // The peer's certificate chain as presented in the handshake, DER, leaf first.
  std::vector<std::vector<uint8_t>> PeerCertificates() const;
  std::string LocalAddr() const;
  std::string RemoteAddr() const override;

 private:
  friend class Listener;
  friend class Endpoint;
  friend class Stream;
  friend class SendStream;
  friend class RecvStream;
  friend struct detail::TestAccess;
  friend Result<std::shared_ptr<Conn>> Dial(const Context&, std::string_view, const TlsConfig&,
                                            const Options&);
  Conn(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::ConnState> st);
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::ConnState> st_;
};

// Accepts connections whose handshake has completed.
class Listener {
 public:
  ~Listener();
  // The next connection, or an error when ctx ends or the listener is closed.
  Result<std::shared_ptr<Conn>> Accept(const Context& ctx);
  // Stops accepting: Accept returns ErrListenerClosed, handshakes in progress and
  // connections not yet accepted are closed. Accepted connections go on.
  void Close();
  // The bound address, "host:port" (IPv6 in brackets), with the real port.
  std::string Addr() const;

 private:
  friend class Endpoint;
  explicit Listener(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

// One UDP socket with its I/O thread.
class Endpoint {
 public:
  ~Endpoint();
  // Binds local ("host:port"; port 0 picks one).
  static Result<std::shared_ptr<Endpoint>> Open(std::string_view local, const Options& opts = {});
  // At most one listener per endpoint.
  Result<std::shared_ptr<Listener>> Listen(const TlsConfig& tls);
  Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view addr, const TlsConfig& tls);
  std::string Addr() const;
  // Ends every connection (local cancellation), stops the I/O thread, releases the
  // socket once no handle refers to it any more.
  void Close();

 private:
  explicit Endpoint(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

// Listens on addr with an endpoint of its own.
Result<std::shared_ptr<Listener>> Listen(std::string_view addr, const TlsConfig& tls,
                                         const Options& opts = {});
// Dials addr from an endpoint of its own; ctx bounds the handshake.
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view addr, const TlsConfig& tls,
                                   const Options& opts = {});

}  // namespace vl::quic
