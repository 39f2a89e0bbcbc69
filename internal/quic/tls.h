// GnuTLS pieces of the transport: credentials from a PEM identity and QUIC-ready
// TLS 1.3 sessions.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vl::quic::detail {

// A certificate credential, shared read-only by every session of a listener or dial.
class Credentials {
 public:
  ~Credentials();
  // pem holds the certificate chain and then the private key; empty pem gives a
  // credential without a certificate.
  static Result<std::shared_ptr<Credentials>> FromPEM(const std::string& pem);
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

struct SessionConfig {
  bool server = false;
  std::shared_ptr<Credentials> creds;
  const std::vector<std::string>* alpn = nullptr;
  // Called inside the handshake; returns 0 to go on. conn_ref is what the session
  // pointer holds (ngtcp2's glue).
  gnutls_certificate_verify_function* verify = nullptr;
  // Server only: called once the client's hello has been read, with its extensions;
  // a GnuTLS error code refuses the client with the matching alert.
  gnutls_handshake_hook_func client_hello = nullptr;
  void* conn_ref = nullptr;
};

// A TLS 1.3-only session for QUIC: no tickets, no compatibility mode; the server
// demands a client certificate and sends no list of authorities.
Result<gnutls_session_t> NewSession(const SessionConfig& c);

// The peer's chain as DER, leaf first.
std::vector<std::vector<uint8_t>> PeerChain(gnutls_session_t s);
std::string SelectedALPN(gnutls_session_t s);

// "bad_certificate" and friends for the TLS alerts a handshake commonly ends with.
std::string AlertName(uint8_t alert);

}  // namespace vl::quic::detail
