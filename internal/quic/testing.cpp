/*
 * Makes a short-lived self-signed certificate with a new P-256 key and returns both as one PEM
 * string. The key signs the certificate that carries its own public half, then both are exported,
 * certificate first. Nothing is kept between calls, so each call generates another key.
 */
#include "quic/testing.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>

namespace vl::quic {

Result<std::string> ThrowawayIdentityPEM() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_privkey_init(&key) < 0) return Error("quic: key init failed");
  // Each owner takes its handle only after the init succeeded, so any early return below frees
  // just what exists.
  std::unique_ptr<gnutls_x509_privkey_int, void (*)(gnutls_x509_privkey_t)> keyOwner(
      key, gnutls_x509_privkey_deinit);
  if (gnutls_x509_crt_init(&crt) < 0) return Error("quic: certificate init failed");
  std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)> crtOwner(
      crt, gnutls_x509_crt_deinit);

  if (gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0) {
    return Error("quic: key generation failed");
  }
  unsigned char serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  const char cn[] = "vorla test";
  time_t now = time(nullptr);
  // Signing comes last because the signature covers the fields set before it; crt is passed as its
  // own issuer. Validity starts an hour back, which tolerates a peer whose clock runs behind.
  if (gnutls_x509_crt_set_version(crt, 3) < 0 ||
      gnutls_x509_crt_set_serial(crt, serial, sizeof serial) < 0 ||
      gnutls_x509_crt_set_activation_time(crt, now - 3600) < 0 ||
      gnutls_x509_crt_set_expiration_time(crt, now + 86400) < 0 ||
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1) < 0 ||
      gnutls_x509_crt_set_key(crt, key) < 0 ||
      gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE) < 0 ||
      gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) < 0) {
    return Error("quic: making a throwaway certificate failed");
  }
  gnutls_datum_t c{}, k{};
  int rc1 = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &c);
  int rc2 = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &k);
  std::string pem;
  // If either export fails pem stays empty, so the one check below catches both.
  if (rc1 >= 0 && rc2 >= 0) {
    pem.assign(reinterpret_cast<char*>(c.data), c.size);
    pem.append(reinterpret_cast<char*>(k.data), k.size);
  }
  gnutls_free(c.data);
  gnutls_free(k.data);
  if (pem.empty()) return Error("quic: exporting a throwaway identity failed");
  return pem;
}

}  // namespace vl::quic
