/*
 * Turns a PEM identity into GnuTLS credentials and builds TLS 1.3 sessions on them that are wired
 * to ngtcp2. Credentials come first, since NewSession attaches them to each session it makes. Once
 * the handshake has run, PeerChain and SelectedALPN read its outcome from the same session, and
 * AlertName puts a TLS alert number into words for messages.
 */
#include "quic/tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

namespace vl::quic::detail {

namespace {

// TLS 1.3 only, with the AEADs QUIC can use, and without the middlebox
// compatibility mode that QUIC forbids.
constexpr const char* priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

Error TlsErr(const char* what, int rv) {
  return Errorf("quic: tls: {}: {}", what, gnutls_strerror(rv));
}

}  // namespace

Credentials::~Credentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<Credentials>> Credentials::FromPEM(const std::string& pem) {
  // Owned from the start, so the error returns below release the credential through the
  // destructor, which skips a handle that was never allocated.
  auto c = std::shared_ptr<Credentials>(new Credentials());
  int rv = gnutls_certificate_allocate_credentials(&c->cred_);
  if (rv < 0) return TlsErr("credentials", rv);
  if (!pem.empty()) {
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                     static_cast<unsigned>(pem.size())};
    // The same buffer serves for both: GnuTLS picks the blocks by their labels.
    rv = gnutls_certificate_set_x509_key_mem2(c->cred_, &d, &d, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rv < 0) return TlsErr("identity", rv);
  }
  return c;
}

Result<gnutls_session_t> NewSession(const SessionConfig& c) {
  gnutls_session_t s = nullptr;
  // No tickets: a resumed handshake carries no certificates, and certificates are
  // how both sides know each other.
  int rv = gnutls_init(&s, (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
  if (rv < 0) return TlsErr("init", rv);
  // Once gnutls_init has succeeded, failures go through here so the session is freed; on success
  // the caller owns it and must call gnutls_deinit.
  auto fail = [&](const char* what, int code) {
    gnutls_deinit(s);
    return TlsErr(what, code);
  };
  if ((rv = gnutls_priority_set_direct(s, priority, nullptr)) < 0) return fail("priority", rv);
  rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The ngtcp2 helpers don't return GnuTLS codes, so a general one stands in for the message.
  if (rv != 0) return fail("quic hooks", GNUTLS_E_INTERNAL_ERROR);
  gnutls_session_set_ptr(s, c.conn_ref);
  // GnuTLS keeps only a pointer to the credentials, so the caller must hold c.creds until the
  // session is freed.
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, c.creds->get())) < 0) {
    return fail("credentials", rv);
  }
  if (c.alpn && !c.alpn->empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : *c.alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    }
    // Mandatory means the handshake fails when no protocol is shared. With server precedence, a
    // server listing a, b and a client listing b, a settle on a.
    unsigned flags = GNUTLS_ALPN_MANDATORY | (c.server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), flags);
    if (rv < 0) return fail("alpn", rv);
  }
  if (c.server) {
    // Every client must show a certificate; no authority vouches for it, the
    // application judges it afterwards.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    // Here 1 switches the list of authorities off, despite the call's name.
    gnutls_certificate_send_x509_rdn_sequence(s, 1);
    if (c.client_hello) {
      gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                         c.client_hello);
    }
  }
  if (c.verify) gnutls_session_set_verify_function(s, c.verify);
  return s;
}

// Copies the certificates, so the result outlives the session; it is empty when the peer has shown
// none.
std::vector<std::vector<uint8_t>> PeerChain(gnutls_session_t s) {
  std::vector<std::vector<uint8_t>> out;
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(s, &n);
  for (unsigned i = 0; peers && i < n; i++) {
    out.emplace_back(peers[i].data, peers[i].data + peers[i].size);
  }
  return out;
}

std::string SelectedALPN(gnutls_session_t s) {
  gnutls_datum_t p{};
  // Without an agreed protocol the result is an empty string, not an error.
  if (gnutls_alpn_get_selected_protocol(s, &p) != 0) return "";
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

std::string AlertName(uint8_t alert) {
  switch (alert) {
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 46: return "certificate_unknown";
    case 48: return "unknown_ca";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 80: return "internal_error";
    case 109: return "missing_extension";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    // Unlisted numbers stay readable: 41 gives "alert 41".
    default: return fmt::format("alert {}", alert);
  }
}

}  // namespace vl::quic::detail
