// The I/O thread (and ~Core when the last reference goes inside an OnEnded
// callback there): it alone reads datagrams, runs timers and writes packets. It
// holds the endpoint's lock except around system calls.
#include <gnutls/crypto.h>

#include <cstring>

#include "quic/internal.h"

namespace vl::quic::detail {

void Core::SendRaw(const sys::Addr& to, const uint8_t* buf, size_t len) {
  if (muted_) return;
  (void)sock_->Send(to, buf, len, len);
}

void Core::QueueTx(const sys::Addr& to, const uint8_t* data, size_t len, size_t seg) {
  PendingTx p;
  p.to = to;
  p.seg = seg;
  p.data.assign(data, data + len);
  pending_tx_.push_back(std::move(p));
}

void Core::WriteClose(ConnState& c, const ngtcp2_connection_close_error& ce) {
  uint8_t buf[MaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.nc, &ps.path, &pi, buf, sizeof buf, &ce,
                                                      Now());
  if (n > 0) {
    c.close_pkt.assign(buf, buf + n);
    SendRaw(c.remote, buf, static_cast<size_t>(n));
  }
  c.phase = Phase::Closing;
  c.drop_at = Now() + 3 * ngtcp2_conn_get_pto(c.nc);
}

void Core::FailConn(ConnState& c, int liberr) {
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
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
  EndLocked(c, TransportClose(ce.error_code, reason, false), PeerClose::Skip);
  WriteClose(c, ce);
}

void Core::Feed(const uint8_t* data, size_t len, const sys::Addr& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CidLen) != 0) return;
  auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
  ConnState* c = it == by_cid_.end() ? nullptr : it->second;
  if (!c) {
    if (!listening_) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    // Only our Retry tokens mean anything here: this listener gives out no others,
    // and a client with a token of an unknown kind is simply one without.
    ngtcp2_cid retried_dcid;
    const bool retried = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
    if (retried &&
        ngtcp2_crypto_verify_retry_token(&retried_dcid, hd.token.base, hd.token.len,
                                         token_key_.data(), token_key_.size(), hd.version,
                                         from.sa(), static_cast<ngtcp2_socklen>(from.len),
                                         &hd.dcid, ToNs(RetryTokenLife), Now()) != 0) {
      // A client that has had a Retry takes no second one: tell it now rather
      // than let it wait out its handshake.
      Refuse(hd, from, NGTCP2_INVALID_TOKEN);
      return;
    }
    switch (AdmitNew(from, retried)) {
      case Admission::Refuse:
        Refuse(hd, from);
        return;
      case Admission::Validate:
        SendRetry(hd, from);
        return;
      case Admission::Accept:
        break;
    }
    Error err;
    std::shared_ptr<ConnState> nc = NewConn(true, from, server_creds_, server_tls_, &hd, &err,
                                            retried ? &retried_dcid : nullptr);
    if (!nc) return;
    c = nc.get();
  }
  if (c->phase == Phase::Closing) {
    // Answer a peer that keeps talking with our close, ever more sparingly.
    c->close_seen++;
    if ((c->close_seen & (c->close_seen - 1)) == 0 && !c->close_pkt.empty()) {
      SendRaw(c->remote, c->close_pkt.data(), c->close_pkt.size());
    }
    return;
  }
  if (!c->Live()) return;
  sys::Addr local = local_;
  // (An address is at most a sockaddr_storage, so its length fits any socklen.)
  ngtcp2_path path{{local.sa(), static_cast<ngtcp2_socklen>(local.len)},
                   {const_cast<sockaddr*>(from.sa()), static_cast<ngtcp2_socklen>(from.len)},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->nc, &path, &pi, data, len, Now());
  ApplyDeferred(*c);
  if (rv == 0) {
    if (c->handshake_done && c->phase == Phase::Handshake) c->phase = Phase::Open;
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(c->nc, &ce);
    std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
    CloseCause cause = ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                           ? ApplicationClose(ce.error_code, std::move(reason), true)
                           : TransportClose(ce.error_code, std::move(reason), true);
    EndLocked(*c, std::move(cause), PeerClose::Skip);
    c->phase = Phase::Draining;
    c->drop_at = Now() + 3 * ngtcp2_conn_get_pto(c->nc);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    EndLocked(*c, TransportClose(0, "connection dropped", false), PeerClose::Skip);
    c->phase = Phase::Dead;
    return;
  }
  FailConn(*c, rv);
}

void Core::Refuse(const ngtcp2_pkt_hd& hd, const sys::Addr& to, uint64_t code) {
  // Written from the client's packet alone: no connection, no TLS.
  uint8_t buf[MaxPacket];
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid,
                                                        &hd.dcid, code, nullptr, 0);
  if (n > 0) SendRaw(to, buf, static_cast<size_t>(n));
}

void Core::SendRetry(const ngtcp2_pkt_hd& hd, const sys::Addr& to) {
  // The token carries the client's first destination id, sealed with the
  // endpoint's key together with the client's address and the time, so the
  // connection can be made from the Initial that brings it back and from nothing
  // kept here.
  ngtcp2_cid scid;
  scid.datalen = CidLen;
  if (gnutls_rnd(GNUTLS_RND_NONCE, scid.data, CidLen) != 0) return;
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tn = ngtcp2_crypto_generate_retry_token(
      token, token_key_.data(), token_key_.size(), hd.version, to.sa(),
      static_cast<ngtcp2_socklen>(to.len), &scid, &hd.dcid, Now());
  if (tn < 0) return;
  uint8_t buf[MaxPacket];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid,
                                             &hd.dcid, token, static_cast<size_t>(tn));
  if (n > 0) SendRaw(to, buf, static_cast<size_t>(n));
}

Admission Core::AdmitNew(const sys::Addr& from, bool validated) {
  size_t all = 0, mine = 0, mine_proven = 0;
  ConnState* oldest = nullptr;           // conns_ keeps the order in which they came
  ConnState* oldest_unproven = nullptr;
  for (const auto& c : conns_) {
    if (!c->HalfOpen()) continue;
    if (!oldest) oldest = c.get();
    if (!c->validated && !oldest_unproven) oldest_unproven = c.get();
    all++;
    if (sys::SameHost(c->remote, from)) {
      mine++;
      if (c->validated) mine_proven++;
    }
  }
  // Under pressure an address must be shown to be real before it takes room: a
  // forged one would otherwise fill a viewer's share, or crowd real handshakes
  // out, for nothing more than the packets.
  if (!validated && (mine >= opts_.max_handshakes_per_source || all >= opts_.max_handshakes)) {
    return Admission::Validate;
  }
  // One proven host beyond its share is turned away: it floods, or it is many
  // clients behind one address, of which a viewer needs one handshake at a time.
  if (mine_proven >= opts_.max_handshakes_per_source) return Admission::Refuse;
  // Asked before anyone gives way: a client turned away must not cost another its
  // handshake.
  if (server_tls_.admit) {
    Admission a = server_tls_.admit(sys::FormatAddr(from), validated);
    if (a == Admission::Refuse) return a;
    if (a == Admission::Validate && !validated) return a;
  }
  if (all < opts_.max_handshakes) return Admission::Accept;
  // Full, and this client is proven: the oldest gives way, without a word, an
  // unproven one first, so that addresses made up by a flood cannot keep a real
  // viewer out for a whole handshake timeout; a real handshake finishes long
  // before it would be reached.
  ConnState* out = oldest_unproven ? oldest_unproven : oldest;
  EndLocked(*out, LocalClose("handshake crowded out"), PeerClose::Skip);
  out->phase = Phase::Dead;
  return Admission::Accept;
}

void Core::Refused() {
  // An ICMP "port unreachable" on a connected socket: nothing listens there.
  for (auto& c : conns_) {
    if (c->phase == Phase::Handshake && !c->server) {
      EndLocked(*c, TransportClose(0, "connection refused", false), PeerClose::Skip);
      c->phase = Phase::Dead;
    }
  }
}

void Core::Service(uint64_t now) {
  for (size_t i = 0; i < conns_.size(); i++) {
    ConnState& c = *conns_[i];
    if (!c.Live()) {
      if ((c.phase == Phase::Closing || c.phase == Phase::Draining) && now >= c.drop_at) {
        c.phase = Phase::Dead;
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
      continue;
    }
    if (ngtcp2_conn_get_expiry(c.nc) <= now) {
      int rv = ngtcp2_conn_handle_expiry(c.nc, now);
      ApplyDeferred(c);
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        EndLocked(c, IdleClose(), PeerClose::Skip);
        c.phase = Phase::Dead;
      } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        EndLocked(c, TransportClose(0, "handshake timed out", false), PeerClose::Skip);
        c.phase = Phase::Dead;
      } else if (rv != 0) {
        FailConn(c, rv);
      }
    }
  }
}

bool Core::SendPendingTx(std::unique_lock<std::mutex>& lk) {
  while (!pending_tx_.empty()) {
    PendingTx& p = pending_tx_.front();
    lk.unlock();
    auto r = sock_->Send(p.to, p.data.data(), p.data.size(), p.seg);
    lk.lock();
    size_t taken = r.ok() ? *r : (p.data.size() + p.seg - 1) / p.seg;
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
  if (!SendPendingTx(lk)) return true;
  uint64_t start = Now();
  std::vector<std::shared_ptr<ConnState>> busy(conns_.begin(), conns_.end());
  // Start with a different connection each turn so that none always goes last.
  if (!busy.empty()) {
    std::rotate(busy.begin(), busy.begin() + static_cast<ptrdiff_t>(turn_++ % busy.size()),
                busy.end());
  }
  while (!busy.empty()) {
    size_t keep = 0;
    for (size_t i = 0; i < busy.size(); i++) {
      ConnState& c = *busy[i];
      if (!c.Live() || c.close_pending) continue;
      if (WriteConn(c, lk)) busy[keep++] = busy[i];
      if (!pending_tx_.empty()) {
        *more = true;
        return true;
      }
    }
    busy.resize(keep);
    if (!busy.empty() && Now() - start >= TurnNs) {
      *more = true;
      break;
    }
  }
  return false;
}

bool Core::SendBatch(const sys::Addr& to, GsoBatch& b, std::unique_lock<std::mutex>& lk) {
  if (b.empty()) return true;
  bool ok = true;
  if (!muted_) {
    sys::Addr dest = to;  // the lock is let go while sending
    lk.unlock();
    auto r = sock_->Send(dest, b.data(), b.bytes(), b.seg());
    lk.lock();
    size_t taken = r.ok() ? *r : b.pkts();
    if (taken < b.pkts()) {
      size_t at = taken * b.seg();
      QueueTx(dest, b.data() + at, b.bytes() - at, b.seg());
      ok = false;
    }
  }
  b.Clear();
  return ok;
}

bool Core::WriteConn(ConnState& c, std::unique_lock<std::mutex>& lk) {
  uint64_t ts = Now();
  size_t maxpl = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.nc);
  size_t quantum = ngtcp2_conn_get_send_quantum(c.nc);
  // One full batch is this connection's send quantum for the turn.
  GsoBatch batch(txbuf_.data(), std::clamp<size_t>(quantum / maxpl, 1, MaxBurst));
  bool more = false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};

  for (;;) {
    // State may have changed while the lock was let go for sending.
    if (!c.Live() || c.close_pending) break;
    StreamState* s = nullptr;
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
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->sent_off;
      uint64_t base = s->chunks_base;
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
      if (s->fin_requested && off == s->write_off) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndata = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.nc, &ps.path, &pi, batch.tail(), maxpl, &ndata,
                                               flags, sid, nvec ? vec : nullptr, nvec, ts);
    if (s && ndata >= 0) {
      s->sent_off += static_cast<uint64_t>(ndata);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_off == s->write_off) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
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
      (void)SendBatch(c.remote, batch, lk);
      FailConn(c, static_cast<int>(n));
      ApplyDeferred(c);
      return false;
    }
    if (n == 0) break;
    if (s && s->bidi && s->in_sendq && c.sendq.size() > 1 && c.sendq.front() == s && c.sendq[1]->bidi) {
      // Bidirectional streams take turns among themselves, a packet at a time:
      // queued again, it goes behind the others and still before any picture.
      c.Dequeue(s);
      c.Enqueue(s);
    }
    s = nullptr;  // sending lets go of the lock, and the stream may go with it
    size_t len = static_cast<size_t>(n);
    if (!batch.Takes(len)) {
      // Send the batch so far; this packet opens the next one.
      size_t at = batch.bytes();
      if (!SendBatch(c.remote, batch, lk)) {
        QueueTx(c.remote, txbuf_.data() + at, len, len);
        break;
      }
      std::memmove(batch.tail(), txbuf_.data() + at, len);
    }
    if (batch.Add(len)) {
      bool full = batch.full();
      if (!SendBatch(c.remote, batch, lk)) break;
      if (full) {
        more = true;
        break;
      }
    }
  }
  if (!SendBatch(c.remote, batch, lk)) more = false;
  if (c.nc && c.Live()) ngtcp2_conn_update_pkt_tx_time(c.nc, ts);
  ApplyDeferred(c);
  return more && c.Live();
}

void Core::Reap() {
  bool half_open_left = false;
  for (size_t i = 0; i < conns_.size();) {
    ConnState& c = *conns_[i];
    if (c.phase != Phase::Dead) {
      half_open_left = half_open_left || c.HalfOpen();
      i++;
      continue;
    }
    if (c.server && !c.handshake_done) released_half_open_++;
    if (!c.cause.Ended()) EndLocked(c, LocalClose("endpoint closed"), PeerClose::Skip);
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
    c.nc = nullptr;
    if (c.tls) gnutls_deinit(c.tls);
    c.tls = nullptr;
    for (auto& [id, s] : c.streams) {
      s->closed = true;
      s->chunks.clear();
      s->in_sendq = false;
    }
    c.sendq.clear();
    c.cv.notify_all();
    conns_.erase(conns_.begin() + static_cast<ptrdiff_t>(i));
  }
  // A flood of handshakes that never finish leaves the allocator holding their
  // memory, scattered between what lives on; once they are all gone, hand it back.
  if (!half_open_left && released_half_open_ >= ReleaseAfter) {
    released_half_open_ = 0;
    sys::ReleaseFreeMemory();
  }
}

int64_t Core::NextTimeout(uint64_t now) {
  uint64_t next = UINT64_MAX;
  for (auto& c : conns_) {
    if (c->Live()) {
      next = std::min<uint64_t>(next, ngtcp2_conn_get_expiry(c->nc));
    } else if (c->phase == Phase::Closing || c->phase == Phase::Draining) {
      next = std::min(next, c->drop_at);
    }
  }
  if (next == UINT64_MAX) return -1;
  return next > now ? static_cast<int64_t>(next - now) : 0;
}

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

void Core::Run() {
  bool destroyed = false;
  std::unique_lock lk(mu_);
  destroyed_flag_ = &destroyed;
  thread_id_ = std::this_thread::get_id();
  int idle_spins = 0;
  for (;;) {
    wake_pending_ = false;
    bool stopping = stop_;
    uint64_t now = Now();
    Service(now);
    bool more = false;
    bool full = Flush(lk, &more);
    Reap();
    if (!callbacks_.empty()) {
      lk.unlock();
      RunCallbacks();
      if (destroyed) return;  // the last reference went away in a callback
      lk.lock();
    }
    if (stopping) break;
    NotifyWaiters(lk);
    int64_t timeout = more ? 0 : NextTimeout(Now());
    // ngtcp2 wants us back at once; if that keeps happening with nothing to do,
    // yield a little rather than spin.
    if (timeout != 0 || more) {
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
      auto r = sock_->Recv(slots_, nslots_);
      if (r.ok()) {
        n = *r;
      } else {
        rerr = r.error();
      }
    }
    lk.lock();
    if (n > 0 || w.readable) idle_spins = 0;
    if (muted_) continue;
    for (size_t i = 0; i < n; i++) {
      const sys::RecvSlot& sl = slots_[i];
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
    if (c->phase != Phase::Dead) c->phase = Phase::Dead;
  }
  Reap();
  lk.unlock();
  RunCallbacks();
}

}  // namespace vl::quic::detail
