// Callers' threads: opening and closing an endpoint, listening, dialling and
// accepting. Each call takes the endpoint's lock, hands work to the I/O thread and
// waits on a condition variable. (~Core may also run on the I/O thread, when the
// last reference goes inside an OnEnded callback.)
#include <gnutls/crypto.h>

#include "base/format.h"
#include "quic/internal.h"

namespace vl::quic {

namespace detail {

// Builds the public Endpoint, Listener and Conn handles on a shared Core, which owns the socket
// and the I/O thread. Open binds the socket and builds the core before it starts the thread. Dial
// registers a connection, wakes that thread and sleeps until the handshake is done or the
// connection has ended; Accept takes finished handshakes from the queue that ApplyDeferred fills.
// The closing calls record each end under the lock and run the collected callbacks once it is
// released.
Result<std::shared_ptr<Core>> Core::Open(const sys::Addr& local, const Options& opts,
                                         const sys::Addr* connect_to) {
  sys::SocketOptions so;
  so.buffer_bytes = opts.socket_buffer;
  so.plain = opts.plain_io;
  auto sock = sys::UdpSocket::Open(local, so);
  if (!sock.ok()) return sock.error();
  if (connect_to) {
    if (Error e = (*sock)->Connect(*connect_to)) return e;
  }
  auto core = std::make_shared<Core>(opts, std::move(*sock));
  Core* raw = core.get();
  // The thread gets a raw pointer: a shared_ptr held by the loop would keep the core alive, and
  // ~Core, which stops the loop, would not run.
  core->thread_ = std::thread([raw] { raw->Run(); });
  return core;
}

void Core::Close() {
  {
    std::lock_guard lk(mu_);
    // A repeated call returns here, so ~Core can call Close again after an explicit one.
    if (closed_) return;
    closed_ = true;
    listening_ = false;
    for (auto& c : conns_) EndLocked(*c, LocalClose("endpoint closed"), PeerClose::Send);
    accept_q_.clear();
    stop_ = true;
    // EndLocked wakes the I/O thread only for a live connection; with none, this is the wake that
    // lets it see stop_.
    KickLocked();
    accept_cv_.notify_all();
  }
  // EndLocked moved the OnEnded callbacks into callbacks_. RunCallbacks takes mu_ itself, so
  // calling it inside the block above would deadlock.
  RunCallbacks();
}

Core::~Core() {
  Close();
  if (!thread_.joinable()) return;
  // A thread cannot join itself, so the join is only for destruction on another thread.
  if (std::this_thread::get_id() != thread_.get_id()) {
    thread_.join();
    return;
  }
  // The last reference went away inside an OnEnded callback on the I/O thread
  // itself: finish here and tell the loop not to touch this object again.
  if (destroyed_flag_) *destroyed_flag_ = true;
  // Destroying a std::thread that is still joinable terminates the process.
  thread_.detach();
  std::unique_lock lk(mu_);
  // The loop will not come back to this object, so one last Service and Flush run here for the
  // closes that Close queued.
  Service(Now());
  bool more;
  Flush(lk, &more);
}

void Core::Mute() {
  std::lock_guard lk(mu_);
  muted_ = true;
}

Error Core::Listen(const TlsConfig& tls) {
  // The PEM is parsed before the lock is taken, so the I/O thread is not held up by it.
  auto creds = Credentials::FromPEM(tls.identity_pem);
  if (!creds.ok()) return creds.error();
  std::lock_guard lk(mu_);
  if (closed_) return Error("quic: endpoint closed");
  // CloseListener clears listening_ but leaves had_listener_ set, so a second Listen fails even
  // after the first listener has closed.
  if (had_listener_) return Error("quic: endpoint already has a listener");
  // The key is drawn before any state changes: on failure the endpoint is still not listening and
  // Listen may be called again.
  if (gnutls_rnd(GNUTLS_RND_KEY, token_key_.data(), token_key_.size()) != 0) {
    return Error("quic: no random key for address tokens");
  }
  had_listener_ = true;
  listening_ = true;
  server_creds_ = *creds;
  server_tls_ = tls;
  return Error();
}

Result<std::shared_ptr<ConnState>> Core::Dial(const Context& ctx, std::string_view addr,
                                              const sys::Addr& dest, const TlsConfig& tls) {
  if (Error e = ctx.Err()) return Wrap(e, fmt::format("quic: dial {}", addr));
  auto creds = Credentials::FromPEM(tls.identity_pem);
  if (!creds.ok()) return creds.error();
  // An IPv6 socket needs its destination in IPv6 form, so an IPv4 one is converted; the opposite
  // case is refused below.
  sys::Addr to = local_.IsV6() ? sys::ToV6(dest) : dest;
  if (!local_.IsV6() && dest.IsV6()) {
    return Errorf("quic: dial {}: an IPv4 endpoint cannot reach an IPv6 address", addr);
  }
  std::unique_lock lk(mu_);
  if (closed_) return Errorf("quic: dial {}: endpoint closed", addr);
  Error err;
  std::shared_ptr<ConnState> c = NewConn(false, to, *creds, tls, nullptr, &err);
  if (!c) return Wrap(err, fmt::format("quic: dial {}", addr));
  KickLocked();  // the I/O thread writes the first Initial
  // The wait releases lk, which the I/O thread needs to run the handshake. It leaves three cases:
  // ended, done, or neither because ctx ran out.
  ctx.Wait(c->cv, lk, [&] { return c->handshake_done || c->cause.Ended(); });
  // Tested before handshake_done: a connection that finished its handshake and then ended before
  // this thread woke counts as a failed dial.
  if (c->cause.Ended()) {
    Error end = c->end_err;
    // A recorded verification text replaces the general message, while the wrapped end still tells
    // callers which kind of end it was.
    if (!c->verify_text.empty()) {
      return Error::Wrapped(fmt::format("quic: dial {}: {}", addr, c->verify_text), end);
    }
    std::string m = end.message();
    // Drops the inner prefix so it appears once: "quic: idle timeout: ..." becomes "quic: dial
    // ADDR: idle timeout: ...".
    if (m.rfind("quic: ", 0) == 0) m.erase(0, 6);
    return Error::Wrapped(fmt::format("quic: dial {}: {}", addr, m), end);
  }
  if (!c->handshake_done) {
    // The wait can be over before ctx reports an error of its own; the deadline error then stands
    // in, so that the caller never gets an empty one.
    Error why = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
    // The connection is still in conns_ and its handshake could go on without a caller, so it is
    // ended here.
    EndLocked(*c, LocalClose("dial abandoned"), PeerClose::Send);
    lk.unlock();
    RunCallbacks();
    return Wrap(why, fmt::format("quic: dial {}", addr));
  }
  c->accepted = true;
  return c;
}

Result<std::shared_ptr<ConnState>> Core::Accept(const Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!listening_) return ErrListenerClosed;
    if (!accept_q_.empty()) {
      std::shared_ptr<ConnState> c = std::move(accept_q_.front());
      accept_q_.pop_front();
      c->queued = false;
      c->accepted = true;
      return c;
    }
    // Checked after the queue, so a connection that is ready is handed out even when ctx has
    // already expired.
    if (Error e = ctx.Err()) return Wrap(e, "quic: accept");
    // Several callers may wait here and another may take the connection first, so the loop checks
    // everything again after waking.
    ctx.Wait(accept_cv_, lk, [&] { return !listening_ || !accept_q_.empty(); });
  }
}

void Core::CloseListener() {
  {
    std::lock_guard lk(mu_);
    if (!listening_) return;
    // Cleared before the connections are ended: a handshake that completes later finds listening_
    // false in ApplyDeferred and is turned away.
    listening_ = false;
    accept_q_.clear();
    for (auto& c : conns_) {
      // Ends both queued connections and unfinished handshakes. Dialled connections and those
      // already accepted carry on.
      if (c->server && !c->accepted) {
        c->queued = false;
        EndLocked(*c, LocalClose("listener closed"), PeerClose::Send);
      }
    }
    accept_cv_.notify_all();
  }
  RunCallbacks();
}

}  // namespace detail

using detail::Core;

Listener::Listener(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Listener::~Listener() { Close(); }

Result<std::shared_ptr<Conn>> Listener::Accept(const Context& ctx) {
  auto c = core_->Accept(ctx);
  if (!c.ok()) return c.error();
  return std::shared_ptr<Conn>(new Conn(core_, std::move(*c)));
}

void Listener::Close() { core_->CloseListener(); }
std::string Listener::Addr() const { return core_->Addr(); }

Endpoint::Endpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Dropping the handle closes nothing by itself; a Listener may still hold the core, which closes
// when its last reference goes.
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
  // ep goes away on return, and the Listener's own reference keeps the core running.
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
  auto core = Core::Open(*local, opts, &*dest);
  if (!core.ok()) return Wrap(core.error(), fmt::format("quic: dial {}", addr));
  auto c = (*core)->Dial(ctx, addr, *dest, tls);
  // Returning here drops this call's reference to the core, whose destructor closes the endpoint
  // and stops its thread.
  if (!c.ok()) return c.error();
  return std::shared_ptr<Conn>(new Conn(std::move(*core), std::move(*c)));
}

}  // namespace vl::quic
