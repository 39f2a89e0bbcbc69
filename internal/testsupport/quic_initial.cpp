#include "testsupport/quic_initial.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace vl::testsupport {

namespace {

[[noreturn]] void Die(const char* what, int rv) {
  std::fprintf(stderr, "testsupport: quic initial: %s: %s\n", what, gnutls_strerror(rv));
  std::abort();
}

gnutls_datum_t Datum(const uint8_t* p, size_t n) {
  return {const_cast<unsigned char*>(p), static_cast<unsigned>(n)};
}

// The salt of QUIC version 1's Initial secrets.
constexpr uint8_t InitialSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                   0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// TLS 1.3's HKDF-Expand-Label over SHA-256 with an empty context.
Bytes ExpandLabel(const Bytes& secret, std::string_view label, size_t len) {
  std::string full = "tls13 " + std::string(label);
  // Output length, label length, label, empty context.
  Bytes info(3 + full.size() + 1, 0);
  info[0] = static_cast<uint8_t>(len >> 8);
  info[1] = static_cast<uint8_t>(len);
  info[2] = static_cast<uint8_t>(full.size());
  std::memcpy(info.data() + 3, full.data(), full.size());
  Bytes out(len);
  gnutls_datum_t k = Datum(secret.data(), secret.size());
  gnutls_datum_t i = Datum(info.data(), info.size());
  if (int rv = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &k, &i, out.data(), len); rv < 0) {
    Die("hkdf expand", rv);
  }
  return out;
}

struct Keys {
  Bytes key, iv, hp;
};

Keys InitialKeys(std::span<const uint8_t> dcid, bool client) {
  gnutls_datum_t ikm = Datum(dcid.data(), dcid.size());
  gnutls_datum_t salt = Datum(InitialSalt, sizeof InitialSalt);
  Bytes initial(32);
  if (int rv = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial.data()); rv < 0) {
    Die("hkdf extract", rv);
  }
  Bytes secret = ExpandLabel(initial, client ? "client in" : "server in", 32);
  return {ExpandLabel(secret, "quic key", 16), ExpandLabel(secret, "quic iv", 12),
          ExpandLabel(secret, "quic hp", 16)};
}

// AES-128 of one block: the header-protection mask. CBC with a zero IV over a
// single block is the plain block cipher.
Bytes HpMask(const Bytes& hp, const uint8_t* sample) {
  uint8_t zero[16] = {};
  gnutls_datum_t k = Datum(hp.data(), hp.size());
  gnutls_datum_t iv = Datum(zero, sizeof zero);
  gnutls_cipher_hd_t h;
  if (int rv = gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, &iv); rv < 0) {
    Die("hp cipher", rv);
  }
  Bytes mask(16);
  int rv = gnutls_cipher_encrypt2(h, sample, 16, mask.data(), mask.size());
  gnutls_cipher_deinit(h);
  if (rv < 0) Die("hp mask", rv);
  return mask;
}

Bytes Nonce(const Keys& k, uint64_t pn) {
  Bytes n = k.iv;
  for (int i = 0; i < 8; i++) n[n.size() - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  return n;
}

gnutls_aead_cipher_hd_t Aead(const Keys& k) {
  gnutls_datum_t key = Datum(k.key.data(), k.key.size());
  gnutls_aead_cipher_hd_t h;
  if (int rv = gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &key); rv < 0) {
    Die("aead", rv);
  }
  return h;
}

bool GetVarint(std::span<const uint8_t> b, size_t& at, uint64_t& v) {
  if (at >= b.size()) return false;
  size_t n = size_t{1} << (b[at] >> 6);
  if (b.size() - at < n) return false;
  v = b[at] & 0x3f;
  for (size_t i = 1; i < n; i++) v = (v << 8) | b[at + i];
  at += n;
  return true;
}

// The ClientHello as GnuTLS hands it to a QUIC stack at the Initial level.
struct HelloCapture {
  Bytes hello;
  const Bytes* params = nullptr;
};

int CaptureRead(gnutls_session_t s, gnutls_record_encryption_level_t level,
                gnutls_handshake_description_t, const void* data, size_t len) {
  auto* cap = static_cast<HelloCapture*>(gnutls_session_get_ptr(s));
  if (level == GNUTLS_ENCRYPTION_LEVEL_INITIAL && cap->hello.empty()) {
    auto* p = static_cast<const uint8_t*>(data);
    cap->hello.assign(p, p + len);
  }
  return 0;
}

int NoSecret(gnutls_session_t, gnutls_record_encryption_level_t, const void*, const void*,
             size_t) {
  return 0;
}

int NoAlert(gnutls_session_t, gnutls_record_encryption_level_t, gnutls_alert_level_t,
            gnutls_alert_description_t) {
  return 0;
}

int SendParams(gnutls_session_t s, gnutls_buffer_t extdata) {
  auto* cap = static_cast<HelloCapture*>(gnutls_session_get_ptr(s));
  const Bytes& p = *cap->params;
  if (gnutls_buffer_append_data(extdata, p.data(), p.size()) < 0) return -1;
  return static_cast<int>(p.size());
}

int IgnoreParams(gnutls_session_t, const unsigned char*, size_t) { return 0; }

ssize_t NoPull(gnutls_transport_ptr_t, void*, size_t) {
  errno = EAGAIN;
  return -1;
}

ssize_t NoPush(gnutls_transport_ptr_t, const void*, size_t len) { return static_cast<ssize_t>(len); }

}  // namespace

void PutVarint(Bytes& out, uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 30)) {
    for (int i = 3; i >= 0; i--) {
      uint8_t b = static_cast<uint8_t>(v >> (8 * i));
      out.push_back(i == 3 ? static_cast<uint8_t>(0x80 | b) : b);
    }
  } else {
    for (int i = 7; i >= 0; i--) {
      uint8_t b = static_cast<uint8_t>(v >> (8 * i));
      out.push_back(i == 7 ? static_cast<uint8_t>(0xc0 | (b & 0x3f)) : b);
    }
  }
}

Bytes ClientTransportParams(std::span<const uint8_t> scid) {
  Bytes out;
  auto param = [&](uint64_t id, uint64_t v) {
    Bytes val;
    PutVarint(val, v);
    PutVarint(out, id);
    PutVarint(out, val.size());
    out.insert(out.end(), val.begin(), val.end());
  };
  param(0x01, 30000);     // max_idle_timeout, ms
  param(0x04, 1 << 20);   // initial_max_data
  param(0x05, 1 << 18);   // initial_max_stream_data_bidi_local
  param(0x06, 1 << 18);   // initial_max_stream_data_bidi_remote
  param(0x07, 1 << 18);   // initial_max_stream_data_uni
  param(0x08, 100);       // initial_max_streams_bidi
  param(0x09, 100);       // initial_max_streams_uni
  PutVarint(out, 0x0f);   // initial_source_connection_id
  PutVarint(out, scid.size());
  out.insert(out.end(), scid.begin(), scid.end());
  return out;
}

Bytes ClientHello(const ClientHelloSpec& spec) {
  gnutls_session_t s;
  if (int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_TICKETS); rv < 0) Die("init", rv);
  HelloCapture cap;
  cap.params = spec.transport_params ? &*spec.transport_params : nullptr;
  gnutls_session_set_ptr(s, &cap);
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  int rv = gnutls_priority_set_direct(
      s,
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
      "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
      "%DISABLE_TLS13_COMPAT_MODE",
      nullptr);
  if (rv < 0) Die("priority", rv);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_handshake_set_secret_function(s, NoSecret);
  gnutls_handshake_set_read_function(s, CaptureRead);
  gnutls_alert_set_read_function(s, NoAlert);
  gnutls_transport_set_pull_function(s, NoPull);
  gnutls_transport_set_push_function(s, NoPush);
  if (cap.params) {
    rv = gnutls_session_ext_register(
        s, "QUIC Transport Parameters", 0x39, GNUTLS_EXT_TLS, IgnoreParams, SendParams, nullptr,
        nullptr, nullptr,
        GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    if (rv < 0) Die("extension", rv);
  }
  if (!spec.alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : spec.alpn) {
      protos.push_back(Datum(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    }
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), 0);
    if (rv < 0) Die("alpn", rv);
  }
  rv = gnutls_handshake(s);  // stops for want of the server's answer
  gnutls_deinit(s);
  gnutls_certificate_free_credentials(cred);
  if (cap.hello.empty() || cap.hello[0] != 1) Die("no client hello", rv);
  return cap.hello;
}

Bytes CryptoFrame(uint64_t off, std::span<const uint8_t> data) {
  Bytes f{0x06};
  PutVarint(f, off);
  PutVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

Bytes ProtectClientInitial(const InitialSpec& spec) {
  Keys k = InitialKeys(spec.dcid, true);
  constexpr size_t PnLen = 4;
  Bytes hdr{static_cast<uint8_t>(0xc0 | (PnLen - 1))};
  for (int i = 3; i >= 0; i--) hdr.push_back(static_cast<uint8_t>(spec.version >> (8 * i)));
  hdr.push_back(static_cast<uint8_t>(spec.dcid.size()));
  hdr.insert(hdr.end(), spec.dcid.begin(), spec.dcid.end());
  hdr.push_back(static_cast<uint8_t>(spec.scid.size()));
  hdr.insert(hdr.end(), spec.scid.begin(), spec.scid.end());
  PutVarint(hdr, spec.token.size());
  hdr.insert(hdr.end(), spec.token.begin(), spec.token.end());

  Bytes payload = spec.frames;
  // The header protection sample needs at least 4 bytes of payload past the
  // packet number; a 2-byte length field is used throughout.
  size_t fixed = hdr.size() + 2 + PnLen + 16;
  size_t want = spec.pad_to > fixed ? spec.pad_to - fixed : 0;
  if (payload.size() < std::max<size_t>(want, 4)) payload.resize(std::max<size_t>(want, 4), 0);
  size_t length = PnLen + payload.size() + 16;
  if (length >= (1u << 14)) length = (1u << 14) - 1;  // fuzzed frames may not fit; cut
  payload.resize(length - PnLen - 16);
  hdr.push_back(static_cast<uint8_t>(0x40 | (length >> 8)));
  hdr.push_back(static_cast<uint8_t>(length));
  size_t pn_off = hdr.size();
  for (int i = 3; i >= 0; i--) hdr.push_back(static_cast<uint8_t>(spec.pn >> (8 * i)));

  Bytes nonce = Nonce(k, spec.pn);
  Bytes pkt = hdr;
  pkt.resize(hdr.size() + payload.size() + 16);
  size_t clen = payload.size() + 16;
  gnutls_aead_cipher_hd_t h = Aead(k);
  int rv = gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), hdr.data(), hdr.size(), 16,
                                      payload.data(), payload.size(), pkt.data() + hdr.size(),
                                      &clen);
  gnutls_aead_cipher_deinit(h);
  if (rv < 0) Die("seal", rv);

  Bytes mask = HpMask(k.hp, pkt.data() + pn_off + 4);
  pkt[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < PnLen; i++) pkt[pn_off + i] ^= mask[1 + i];
  return pkt;
}

Result<RetryPacket> ParseRetry(std::span<const uint8_t> d) {
  auto bad = [](const char* why) { return Errorf("testsupport: retry: {}", why); };
  if (d.size() < 7 || (d[0] & 0xf0) != 0xf0) return bad("not a retry packet");
  RetryPacket r;
  size_t at = 5;
  for (Bytes* id : {&r.dcid, &r.scid}) {
    if (at >= d.size()) return bad("short");
    size_t n = d[at++];
    if (d.size() - at < n) return bad("short");
    id->assign(d.begin() + at, d.begin() + at + n);
    at += n;
  }
  if (d.size() - at <= 16) return bad("no token");
  r.token.assign(d.begin() + at, d.end() - 16);
  return r;
}

Result<OpenedInitial> OpenServerInitial(std::span<const uint8_t> d,
                                        std::span<const uint8_t> client_dcid) {
  auto bad = [](const char* why) { return Errorf("testsupport: server initial: {}", why); };
  if (d.size() < 7 || (d[0] & 0xf0) != 0xc0) return bad("not an initial packet");
  OpenedInitial o;
  size_t at = 5;
  size_t n = d[at++];
  if (d.size() - at < n + 1) return bad("short");
  o.dcid.assign(d.begin() + at, d.begin() + at + n);
  at += n;
  n = d[at++];
  if (d.size() - at < n) return bad("short");
  o.scid.assign(d.begin() + at, d.begin() + at + n);
  at += n;
  uint64_t toklen, length;
  if (!GetVarint(d, at, toklen) || d.size() - at < toklen) return bad("short");
  at += toklen;
  if (!GetVarint(d, at, length) || d.size() - at < length || length < 20) return bad("short");
  size_t pn_off = at;
  Keys k = InitialKeys(client_dcid, false);
  Bytes hdr(d.begin(), d.begin() + pn_off + 4);
  Bytes mask = HpMask(k.hp, d.data() + pn_off + 4);
  hdr[0] ^= mask[0] & 0x0f;
  size_t pnlen = (hdr[0] & 3) + 1;
  hdr.resize(pn_off + pnlen);
  for (size_t i = 0; i < pnlen; i++) {
    hdr[pn_off + i] ^= mask[1 + i];
    o.pn = (o.pn << 8) | hdr[pn_off + i];
  }
  size_t ct_off = pn_off + pnlen;
  size_t ct_len = length - pnlen;
  Bytes nonce = Nonce(k, o.pn);
  o.frames.resize(ct_len);
  size_t plen = o.frames.size();
  gnutls_aead_cipher_hd_t h = Aead(k);
  int rv = gnutls_aead_cipher_decrypt(h, nonce.data(), nonce.size(), hdr.data(), hdr.size(), 16,
                                      d.data() + ct_off, ct_len, o.frames.data(), &plen);
  gnutls_aead_cipher_deinit(h);
  if (rv < 0) return bad("does not decrypt with the initial keys");
  o.frames.resize(plen);
  o.size = pn_off + length;
  return o;
}

std::optional<uint64_t> ConnectionCloseCode(std::span<const uint8_t> f) {
  size_t at = 0;
  while (at < f.size()) {
    uint64_t type, v;
    if (!GetVarint(f, at, type)) return std::nullopt;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK: largest, delay, range count, first range, ranges[, ECN]
        uint64_t count;
        if (!GetVarint(f, at, v) || !GetVarint(f, at, v) || !GetVarint(f, at, count) ||
            !GetVarint(f, at, v)) {
          return std::nullopt;
        }
        for (uint64_t i = 0; i < 2 * count + (type == 0x03 ? 3 : 0); i++) {
          if (!GetVarint(f, at, v)) return std::nullopt;
        }
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t len;
        if (!GetVarint(f, at, v) || !GetVarint(f, at, len) || f.size() - at < len) {
          return std::nullopt;
        }
        at += len;
        break;
      }
      case 0x1c:
        if (!GetVarint(f, at, v)) return std::nullopt;
        return v;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace vl::testsupport
