// Callers' threads: reading and writing streams. Each call takes the endpoint's
// lock, moves bytes between the caller and the stream's buffers, wakes the I/O
// thread when there is something to send and waits on the connection's condition
// variable when it must.
#include "base/format.h"
#include "quic/internal.h"

namespace vl::quic {

namespace detail {

namespace {

Error TimeoutError(const char* what) { return Wrap(ErrTimeout, fmt::format("quic: {}", what)); }

// Why no more can be written on s; empty while it can.
Error WriteBlocked(const ConnState& c, const StreamState& s) {
  if (s.write_canceled) {
    return CodeError(ErrStreamCanceled, fmt::format("quic: write on canceled stream {}", s.id),
                     s.write_cancel_code);
  }
  if (s.stopped) {
    return CodeError(ErrStreamStopped, fmt::format("quic: stream {} stopped by peer", s.id),
                     s.stop_code);
  }
  if (c.cause.Ended()) return c.EndError();
  if (s.fin_requested) return Errorf("quic: write on closed stream {}", s.id);
  return Error();
}

// Waits on c's condition variable until woken or until the deadline.
void WaitUntil(ConnState& c, std::unique_lock<std::mutex>& lk, std::optional<TimePoint> dl) {
  if (dl) {
    c.cv.wait_until(lk, *dl);
  } else {
    c.cv.wait(lk);
  }
}

}  // namespace

Result<size_t> Core::Read(ConnState& c, StreamState& s, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lk(mu_);
  for (;;) {
    if (s.read_canceled) {
      return CodeError(ErrStreamCanceled, fmt::format("quic: read on canceled stream {}", s.id),
                       s.read_cancel_code);
    }
    if (s.reset_received) {
      return CodeError(ErrStreamReset, fmt::format("quic: stream {} reset by peer", s.id),
                       s.reset_code);
    }
    bool ended_here = c.cause.Ended() && !c.cause.remote &&
                      c.cause.kind != CloseCause::Kind::IdleTimeout;
    size_t avail = s.Unread();
    if (avail > 0 && !ended_here) {
      size_t n = s.rx.Read(buf.data(), std::min(avail, buf.size()));
      // Credit goes back as the application reads, so a slow reader holds the
      // sender back instead of piling data up here.
      if (c.nc && c.Live()) {
        if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.nc, s.id, n);
        ngtcp2_conn_extend_max_offset(c.nc, n);
        ApplyDeferred(c);
        // The window update goes out with the I/O thread's next write. Wake it
        // when enough credit has gathered, or when this reader is about to wait
        // (the sender may be waiting for exactly this credit).
        s.unannounced += n;
        c.unannounced += n;
        if (s.Unread() == 0 || s.unannounced >= opts_.stream_window / 4 ||
            c.unannounced >= opts_.conn_window / 4) {
          s.unannounced = 0;
          c.unannounced = 0;
          KickLocked();
        }
      }
      return n;
    }
    if (s.fin_received && !ended_here) {
      s.eof_seen = true;
      return ErrEOF;
    }
    if (c.cause.Ended()) return c.EndError();
    std::optional<TimePoint> dl = s.read_deadline;
    if (dl && Clock::now() >= *dl) return TimeoutError("read");
    WaitUntil(c, lk, dl);
  }
}

Error Core::Write(ConnState& c, StreamState& s, std::span<const uint8_t> data) {
  std::unique_lock lk(mu_);
  size_t done = 0;
  const size_t cap = std::max<size_t>(opts_.stream_send_buffer, 1);
  while (done < data.size()) {
    if (Error e = WriteBlocked(c, s)) return e;
    uint64_t buffered = s.write_off - s.acked_off;
    if (buffered >= cap) {
      std::optional<TimePoint> dl = s.write_deadline;
      if (dl && Clock::now() >= *dl) return TimeoutError("write");
      WaitUntil(c, lk, dl);
      continue;
    }
    if (std::optional<TimePoint> dl = s.write_deadline; dl && Clock::now() >= *dl) {
      return TimeoutError("write");
    }
    size_t take = std::min<size_t>({data.size() - done, cap - buffered, Chunk});
    const uint8_t* src = data.data() + done;
    if (!s.chunks.empty() && s.chunks.back().capacity() - s.chunks.back().size() >= take) {
      // Fits without reallocating, so bytes ngtcp2 already points at stay put.
      s.chunks.back().insert(s.chunks.back().end(), src, src + take);
    } else if (take <= SmallChunk) {
      std::vector<uint8_t> ch;
      ch.reserve(SmallChunk);
      ch.insert(ch.end(), src, src + take);
      s.chunks.push_back(std::move(ch));
    } else {
      // Copy big pieces without holding the endpoint's lock.
      lk.unlock();
      std::vector<uint8_t> ch(src, src + take);
      lk.lock();
      if (Error e = WriteBlocked(c, s)) return e;
      s.chunks.push_back(std::move(ch));
    }
    s.write_off += take;
    done += take;
    c.Enqueue(&s);
    KickLocked();
  }
  return Error();
}

Error Core::Finish(ConnState& c, StreamState& s) {
  std::lock_guard lk(mu_);
  if (s.fin_requested && !s.write_canceled && !s.stopped) return Error();
  if (Error e = WriteBlocked(c, s)) return e;
  s.fin_requested = true;
  c.Enqueue(&s);
  KickLocked();
  return Error();
}

void Core::CancelWrite(ConnState& c, StreamState& s, uint64_t code) {
  {
    std::lock_guard lk(mu_);
    if (s.write_canceled || s.stopped) return;
    s.write_canceled = true;
    s.write_cancel_code = code;
    c.Dequeue(&s);
    if (c.nc && c.Live() && !s.closed) {
      ngtcp2_conn_shutdown_stream_write(c.nc, s.id, code);
      ApplyDeferred(c);
      KickLocked();
    }
    c.cv.notify_all();
  }
  RunCallbacks();
}

void Core::CancelRead(ConnState& c, StreamState& s, uint64_t code) {
  std::lock_guard lk(mu_);
  if (s.read_canceled || s.reset_received || s.eof_seen) return;
  s.read_canceled = true;
  s.read_cancel_code = code;
  c.conn_credit += s.Unread();  // what was delivered but will not be read
  s.rx.Clear();
  if (c.nc && c.Live()) {
    if (!s.closed) ngtcp2_conn_shutdown_stream_read(c.nc, s.id, code);
    ApplyDeferred(c);
    KickLocked();
  }
  c.cv.notify_all();
}

void Core::SetReadDeadline(ConnState& c, StreamState& s, std::optional<TimePoint> t) {
  std::lock_guard lk(mu_);
  s.read_deadline = t;
  c.cv.notify_all();
}

void Core::SetWriteDeadline(ConnState& c, StreamState& s, std::optional<TimePoint> t) {
  std::lock_guard lk(mu_);
  s.write_deadline = t;
  c.cv.notify_all();
}

// Neither the peer nor the flow-control windows wait for a dropped handle forever.
void Core::Abandon(ConnState& c, StreamState& s) {
  bool cancel_write, cancel_read;
  {
    std::lock_guard lk(mu_);
    cancel_write = s.HasSend() && !s.fin_requested && !s.write_canceled && !s.stopped;
    cancel_read = s.HasRecv() && !s.read_canceled && !s.reset_received && !s.eof_seen &&
                  !(s.fin_received && s.Unread() == 0);
    if (!cancel_read && s.Unread() > 0) {
      c.conn_credit += s.Unread();
      s.rx.Clear();
      KickLocked();
    }
  }
  if (cancel_write) CancelWrite(c, s, 0);
  if (cancel_read) CancelRead(c, s, 0);
}

}  // namespace detail

using detail::StreamState;

Stream::Stream(std::shared_ptr<Conn> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}
Stream::~Stream() { conn_->core_->Abandon(*conn_->st_, *st_); }
int64_t Stream::ID() const { return st_->id; }
Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  return conn_->core_->Read(*conn_->st_, *st_, buf);
}
Error Stream::Write(std::span<const uint8_t> data) {
  return conn_->core_->Write(*conn_->st_, *st_, data);
}
Error Stream::Close() { return conn_->core_->Finish(*conn_->st_, *st_); }
void Stream::CancelWrite(uint64_t code) { conn_->core_->CancelWrite(*conn_->st_, *st_, code); }
void Stream::CancelRead(uint64_t code) { conn_->core_->CancelRead(*conn_->st_, *st_, code); }
void Stream::SetReadDeadline(std::optional<TimePoint> t) {
  conn_->core_->SetReadDeadline(*conn_->st_, *st_, t);
}
void Stream::SetWriteDeadline(std::optional<TimePoint> t) {
  conn_->core_->SetWriteDeadline(*conn_->st_, *st_, t);
}
void Stream::SetDeadline(std::optional<TimePoint> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

SendStream::SendStream(std::shared_ptr<Conn> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}
SendStream::~SendStream() { conn_->core_->Abandon(*conn_->st_, *st_); }
int64_t SendStream::ID() const { return st_->id; }
Error SendStream::Write(std::span<const uint8_t> data) {
  return conn_->core_->Write(*conn_->st_, *st_, data);
}
Error SendStream::Close() { return conn_->core_->Finish(*conn_->st_, *st_); }
void SendStream::CancelWrite(uint64_t code) { conn_->core_->CancelWrite(*conn_->st_, *st_, code); }
void SendStream::SetWriteDeadline(std::optional<TimePoint> t) {
  conn_->core_->SetWriteDeadline(*conn_->st_, *st_, t);
}

RecvStream::RecvStream(std::shared_ptr<Conn> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}
RecvStream::~RecvStream() { conn_->core_->Abandon(*conn_->st_, *st_); }
int64_t RecvStream::ID() const { return st_->id; }
Result<size_t> RecvStream::Read(std::span<uint8_t> buf) {
  return conn_->core_->Read(*conn_->st_, *st_, buf);
}
void RecvStream::CancelRead(uint64_t code) { conn_->core_->CancelRead(*conn_->st_, *st_, code); }
void RecvStream::SetReadDeadline(std::optional<TimePoint> t) {
  conn_->core_->SetReadDeadline(*conn_->st_, *st_, t);
}

}  // namespace vl::quic
