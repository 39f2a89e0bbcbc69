// Inside ngtcp2's and GnuTLS's callbacks, on whichever thread made the outer call,
// with the endpoint's lock held: record what happened and return. No call back
// into ngtcp2, no lock, no user code; Core::ApplyDeferred does what must follow.
#include <gnutls/crypto.h>

#include "quic/internal.h"

namespace vl::quic::detail {

namespace {

ConnState& CS(void* ud) { return *static_cast<ConnState*>(ud); }

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

}  // namespace

int Core::OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  ConnState& c = CS(ud);
  c.handshake_done = true;
  c.alpn = SelectedALPN(c.tls);
  c.peer_certs = PeerChain(c.tls);
  c.handshake_event = true;
  c.notify = true;
  return 0;
}

int Core::OnStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  ConnState& c = CS(ud);
  if (c.IsLocal(id)) return 0;
  auto s = std::make_shared<StreamState>(id, false);
  c.max_remote_id[id & 3] = std::max(c.max_remote_id[id & 3], id);
  c.streams[id] = s;
  (s->bidi ? c.accept_bidi : c.accept_uni).push_back(s);
  c.notify = true;
  return 0;
}

int Core::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                           const uint8_t* data, size_t len, void* ud, void*) {
  ConnState& c = CS(ud);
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
    s->fin_received = true;
    // ngtcp2 0.12 never closes a stream the peer opened for sending only, so its
    // credit would not come back: a received unidirectional stream counts as
    // finished once all of it has arrived.
    if (!s->bidi) c.Retire(*s);
  }
  return 0;
}

int Core::OnAcked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void*) {
  ConnState& c = CS(ud);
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

int Core::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                        void*) {
  ConnState& c = CS(ud);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) {
    if (!c.IsLocal(id)) {
      (IsBidi(id) ? c.give_bidi : c.give_uni)++;
    }
    return 0;
  }
  std::shared_ptr<StreamState> s = it->second;
  if (!s->local) c.ReturnCredit(*s);
  c.streams.erase(it);
  s->closed = true;
  if (s->HasSend() && !s->write_canceled && !(s->fin_sent && s->acked_off >= s->write_off)) {
    // The send side ended short of its FIN: the peer stopped it.
    s->stopped = true;
    if (!s->stop_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s->stop_code = code;
  }
  c.Dequeue(s.get());
  // ngtcp2 refers to no stream data any more.
  s->chunks.clear();
  s->chunks_base = s->write_off;
  c.notify = true;
  return 0;
}

int Core::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  ConnState& c = CS(ud);
  StreamState* s = c.Find(id);
  if (!s) {
    // A stream we let go of already, or one of ours: nothing to tell.
    if (c.IsLocal(id) || id <= c.max_remote_id[id & 3]) return 0;
    c.max_remote_id[id & 3] = id;
    // Reset before any of its data arrived: ngtcp2 keeps no stream for it and has
    // given the credit back itself. The application still sees the stream, reset.
    auto ns = std::make_shared<StreamState>(id, false);
    ns->closed = true;
    ns->credit_returned = true;
    ns->reset_received = true;
    ns->reset_code = code;
    (ns->bidi ? c.accept_bidi : c.accept_uni).push_back(std::move(ns));
    c.notify = true;
    return 0;
  }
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

int Core::OnExtendMaxStreams(ngtcp2_conn*, uint64_t, void* ud) {
  CS(ud).notify = true;
  return 0;
}

int Core::OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  ConnState& c = CS(ud);
  StreamState* s = c.Find(id);
  if (s && s->data_blocked) {
    s->data_blocked = false;
    c.Enqueue(s);
  }
  return 0;
}

int Core::OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnState& c = CS(ud);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.core->Register(c, cid->data, cid->datalen);
  return 0;
}

int Core::OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnState& c = CS(ud);
  c.core->Unregister(c, CidKey(cid->data, cid->datalen));
  return 0;
}

// Inside the TLS handshake: the application's check of the peer, which must not
// block and must not call into this module.
int Core::OnVerify(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  ConnState& c = *static_cast<ConnState*>(ref->user_data);
  if (!c.verify) return 0;
  std::string why = c.verify(PeerChain(s));
  if (why.empty()) return 0;
  c.verify_text = std::move(why);
  return -1;
}

// Inside the TLS handshake, once the client's hello has been read with all its
// extensions. GnuTLS would answer a hello without QUIC's transport parameters, and
// ngtcp2 would then build packets for a connection whose version was never
// settled, which it does not survive; and a client that offers no application
// protocol at all must fail as one that offers only unknown ones does.
int Core::OnClientHello(gnutls_session_t s, unsigned, unsigned when, unsigned incoming,
                        const gnutls_datum_t*) {
  if (when != GNUTLS_HOOK_POST || !incoming) return 0;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  ConnState& c = *static_cast<ConnState*>(ref->user_data);
  // The transport parameters' extension is what settles the version.
  if (ngtcp2_conn_get_negotiated_version(c.nc) == 0) return GNUTLS_E_MISSING_EXTENSION;
  if (!c.alpn_offer.empty() && SelectedALPN(s).empty()) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

ngtcp2_callbacks Core::Callbacks(bool server) {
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
  cb.get_new_connection_id = OnNewCid;
  cb.remove_connection_id = OnRemoveCid;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.stream_open = OnStreamOpen;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAcked;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.extend_max_local_streams_bidi = OnExtendMaxStreams;
  cb.extend_max_local_streams_uni = OnExtendMaxStreams;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  return cb;
}

}  // namespace vl::quic::detail
