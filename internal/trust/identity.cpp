#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <chrono>
#include <memory>

#include "base/sys.h"
#include "fsutil/fsutil.h"
#include "trust/internal.h"
#include "trust/trust.h"

namespace vl::trust {
namespace {

constexpr char identityFile[] = "identity.pem";
constexpr char certType[] = "CERTIFICATE";
constexpr char ecKeyType[] = "EC PRIVATE KEY";

// GnuTLS messages read "The request is invalid."; ours are lower-case without the
// full stop.
Error gnutlsErr(std::string_view what, int rv) {
  std::string msg = gnutls_strerror(rv);
  if (!msg.empty() && msg.back() == '.') msg.pop_back();
  if (msg.size() > 1 && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return Errorf("trust: {}: {}", what, msg);
}

struct Datum {
  gnutls_datum_t d{};
  Datum() = default;
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() {
    if (d.data) gnutls_free(d.data);
  }
  std::string str() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

gnutls_datum_t view(std::string_view s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

struct CrtFree {
  void operator()(gnutls_x509_crt_t p) const { gnutls_x509_crt_deinit(p); }
};
struct KeyFree {
  void operator()(gnutls_x509_privkey_t p) const { gnutls_x509_privkey_deinit(p); }
};
struct PrivFree {
  void operator()(gnutls_privkey_t p) const { gnutls_privkey_deinit(p); }
};
struct PubFree {
  void operator()(gnutls_pubkey_t p) const { gnutls_pubkey_deinit(p); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtFree>;
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyFree>;

Result<Crt> newCrt() {
  gnutls_x509_crt_t p = nullptr;
  if (int rv = gnutls_x509_crt_init(&p); rv < 0) return gnutlsErr("certificate", rv);
  return Crt(p);
}

Result<Key> newKey() {
  gnutls_x509_privkey_t p = nullptr;
  if (int rv = gnutls_x509_privkey_init(&p); rv < 0) return gnutlsErr("private key", rv);
  return Key(p);
}

// ---- PEM reading

struct PemBlock {
  std::string type;
  std::string der;
};

int b64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space between characters is skipped.
bool decodeBase64(std::string_view in, std::string& out) {
  uint32_t acc = 0;
  int bits = 0, pad = 0, count = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    count++;
    if (c == '=') {
      pad++;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    int v = b64value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (count % 4 != 0 || pad > 2) return false;
  // The bits left over must be the zero fill of the last group.
  return (acc & ((1u << bits) - 1)) == 0;
}

// Splits PEM text into its blocks, in order. Text outside blocks is ignored.
Result<std::vector<PemBlock>> readPem(std::string_view text) {
  static constexpr std::string_view beginMark = "-----BEGIN ";
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  for (;;) {
    size_t b = text.find(beginMark, pos);
    if (b == std::string_view::npos) break;
    if (b != 0 && text[b - 1] != '\n') {  // only at the start of a line
      pos = b + 1;
      continue;
    }
    size_t typeStart = b + beginMark.size();
    size_t typeEnd = text.find("-----", typeStart);
    size_t eol = text.find('\n', typeStart);
    if (typeEnd == std::string_view::npos || (eol != std::string_view::npos && typeEnd > eol)) {
      return Error("trust: malformed PEM header line");
    }
    PemBlock blk;
    blk.type = std::string(text.substr(typeStart, typeEnd - typeStart));
    std::string end = "-----END " + blk.type + "-----";
    size_t bodyStart = typeEnd + 5;
    size_t e = text.find(end, bodyStart);
    if (e == std::string_view::npos) return Errorf("trust: PEM block {} has no end line", blk.type);
    if (!decodeBase64(text.substr(bodyStart, e - bodyStart), blk.der)) {
      return Errorf("trust: PEM block {} is not valid base64", blk.type);
    }
    blocks.push_back(std::move(blk));
    pos = e + end.size();
  }
  return blocks;
}

bool isKeyType(std::string_view type) {
  return type == "PRIVATE KEY" ||
         (type.size() > 12 && type.substr(type.size() - 12) == " PRIVATE KEY");
}

// Signs a test message with the key and checks it against the certificate's
// public key: the one test that shows they belong together whatever the key file
// claims about its public half.
Error keyMatches(gnutls_x509_crt_t crt, gnutls_x509_privkey_t xkey) {
  gnutls_privkey_t pk = nullptr;
  if (int rv = gnutls_privkey_init(&pk); rv < 0) return gnutlsErr("private key", rv);
  std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivFree> priv(pk);
  if (int rv = gnutls_privkey_import_x509(pk, xkey, 0); rv < 0) {
    return gnutlsErr("private key", rv);
  }
  gnutls_pubkey_t pub = nullptr;
  if (int rv = gnutls_pubkey_init(&pub); rv < 0) return gnutlsErr("certificate key", rv);
  std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubFree> pubOwner(pub);
  if (int rv = gnutls_pubkey_import_x509(pub, crt, 0); rv < 0) {
    return gnutlsErr("certificate key", rv);
  }
  if (gnutls_x509_privkey_get_pk_algorithm(xkey) != gnutls_pubkey_get_pk_algorithm(pub, nullptr)) {
    return Error("trust: private key does not match the certificate");
  }
  static constexpr std::string_view probeText = "vorla identity key check";
  gnutls_datum_t msg = view(probeText);
  gnutls_sign_algorithm_t algo = gnutls_pk_to_sign(
      static_cast<gnutls_pk_algorithm_t>(gnutls_pubkey_get_pk_algorithm(pub, nullptr)),
      GNUTLS_DIG_SHA256);
  Datum sig;
  if (int rv = gnutls_privkey_sign_data2(pk, algo, 0, &msg, &sig.d); rv < 0) {
    return gnutlsErr("private key", rv);
  }
  if (gnutls_pubkey_verify_data2(pub, algo, 0, &msg, &sig.d) < 0) {
    return Error("trust: private key does not match the certificate");
  }
  return {};
}

// ---- certificate fields

std::string serialBytes(WallTime created) {
  auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(created.time_since_epoch()).count());
  if (ns == 0) ns = 1;  // a serial number must be positive
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    auto byte = static_cast<char>((ns >> shift) & 0xff);
    if (out.empty() && byte == 0) continue;
    out.push_back(byte);
  }
  // DER integers are signed: a set top bit would make it negative.
  if (static_cast<unsigned char>(out[0]) & 0x80) out.insert(out.begin(), '\0');
  return out;
}

// The same month, day and time of day thirty years on; 29 February becomes 1 March
// in a year without it.
std::time_t plus30Years(WallTime t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  auto timeOfDay = t - day;
  year_month_day ymd{day};
  year_month_day later = ymd + years{30};
  sys_days laterDay =
      later.ok() ? sys_days(later) : sys_days(later.year() / later.month() / last) + days{1};
  return system_clock::to_time_t(time_point_cast<system_clock::duration>(laterDay + timeOfDay));
}

}  // namespace

// ---------------------------------------------------------------- detail

namespace detail {

Result<std::string> EncodeSEC1(gnutls_x509_privkey_t key) {
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  Datum x, y, k;
  if (int rv = gnutls_x509_privkey_export_ecc_raw(key, &curve, &x.d, &y.d, &k.d); rv < 0) {
    return gnutlsErr("encode private key", rv);
  }
  if (curve != GNUTLS_ECC_CURVE_SECP256R1) return Error("trust: encode private key: not P-256");
  // GnuTLS hands out the values as big integers: a leading zero byte may be added
  // (top bit set) or missing (small value). The structure wants exactly 32 bytes.
  auto fixed32 = [](const Datum& d, std::string& out) {
    size_t n = d.d.size;
    const unsigned char* p = d.d.data;
    while (n > 32) {
      if (*p != 0) return false;
      p++, n--;
    }
    out.append(32 - n, '\0');
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  };
  std::string der;
  der.reserve(121);
  der += std::string_view(
      "\x30\x77"      // SEQUENCE, 119 bytes
      "\x02\x01\x01"  // version 1
      "\x04\x20",     // privateKey OCTET STRING, 32 bytes
      7);
  if (!fixed32(k, der)) return Error("trust: encode private key: scalar too long");
  der += std::string_view(
      "\xa0\x0a\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"  // [0] prime256v1
      "\xa1\x44\x03\x42\x00\x04",                         // [1] BIT STRING, uncompressed point
      18);
  if (!fixed32(x, der) || !fixed32(y, der)) {
    return Error("trust: encode private key: coordinate too long");
  }
  if (der.size() != 121) return Error("trust: encode private key: wrong length");
  return der;
}

std::string PEMBlock(std::string_view type, std::string_view der) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  b64.reserve((der.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t j) { return static_cast<uint32_t>(static_cast<unsigned char>(der[j])); };
  for (; i + 3 <= der.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) b64.push_back(alphabet[(v >> s) & 63]);
  }
  if (size_t rest = der.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    b64.push_back(alphabet[(v >> 18) & 63]);
    b64.push_back(alphabet[(v >> 12) & 63]);
    b64.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    b64.push_back('=');
  }
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t p = 0; p < b64.size(); p += 64) {
    out.append(b64, p, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

Result<Certificate> ParseIdentity(std::string_view pem) {
  Result<std::vector<PemBlock>> blocks = readPem(pem);
  if (!blocks) return blocks.error();
  Certificate cert;
  bool haveKey = false;
  for (PemBlock& b : *blocks) {
    if (b.type == certType) {
      cert.chain.push_back(std::move(b.der));
    } else if (!haveKey && isKeyType(b.type)) {
      cert.keyType = std::move(b.type);
      cert.keyDER = std::move(b.der);
      haveKey = true;
    }
  }
  if (cert.chain.empty()) return Error("trust: no certificate found");
  if (!haveKey) return Error("trust: no private key found");

  std::vector<Crt> crts;
  for (size_t i = 0; i < cert.chain.size(); i++) {
    Result<Crt> c = newCrt();
    if (!c) return c.error();
    gnutls_datum_t d = view(cert.chain[i]);
    if (int rv = gnutls_x509_crt_import(c->get(), &d, GNUTLS_X509_FMT_DER); rv < 0) {
      return gnutlsErr(fmt::format("certificate {}", i + 1), rv);
    }
    crts.push_back(std::move(*c));
  }

  Result<Key> key = newKey();
  if (!key) return key.error();
  gnutls_datum_t kd = view(cert.keyDER);
  if (int rv = gnutls_x509_privkey_import2(key->get(), &kd, GNUTLS_X509_FMT_DER, nullptr,
                                           GNUTLS_PKCS_PLAIN);
      rv < 0) {
    return gnutlsErr("private key", rv);
  }
  if (Error err = keyMatches(crts.front().get(), key->get())) return err;
  return cert;
}

}  // namespace detail

// ---------------------------------------------------------------- public

const std::string& Certificate::Leaf() const {
  static const std::string none;
  return chain.empty() ? none : chain.front();
}

std::string Certificate::Fingerprint() const {
  return chain.empty() ? std::string() : trust::Fingerprint(Leaf());
}

std::string Certificate::ChainPEM() const {
  std::string out;
  for (const std::string& der : chain) out += detail::PEMBlock(certType, der);
  return out;
}

std::string Certificate::KeyPEM() const {
  return keyDER.empty() ? std::string() : detail::PEMBlock(keyType, keyDER);
}

std::string Certificate::PEM() const { return ChainPEM() + KeyPEM(); }

Result<std::string> NewIdentityPEM() {
  Result<Key> key = newKey();
  if (!key) return key.error();
  if (int rv = gnutls_x509_privkey_generate(key->get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rv < 0) {
    return gnutlsErr("generate key", rv);
  }
  Result<Crt> crt = newCrt();
  if (!crt) return crt.error();
  gnutls_x509_crt_t c = crt->get();

  Result<std::string> host = sys::HostName();
  const std::string cn = "vorla " + (host ? *host : std::string());
  const std::string serial = serialBytes(std::chrono::system_clock::now());
  const std::time_t notBefore =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 3600;
  const std::time_t notAfter = plus30Years(std::chrono::system_clock::now());

  struct Step {
    const char* what;
    int rv;
  };
  // The calls run in the order listed; the first failure is reported.
  for (const Step& s : {
           Step{"certificate version", gnutls_x509_crt_set_version(c, 3)},
           Step{"certificate serial", gnutls_x509_crt_set_serial(c, serial.data(), serial.size())},
           Step{"certificate subject",
                gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                              static_cast<unsigned>(cn.size()))},
           Step{"certificate validity", gnutls_x509_crt_set_activation_time(c, notBefore)},
           Step{"certificate validity", gnutls_x509_crt_set_expiration_time(c, notAfter)},
           Step{"certificate key", gnutls_x509_crt_set_key(c, key->get())},
           Step{"certificate key usage",
                gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_DIGITAL_SIGNATURE)},
           Step{"certificate key purpose",
                gnutls_x509_crt_set_key_purpose_oid(c, GNUTLS_KP_TLS_WWW_SERVER, 0)},
           Step{"certificate key purpose",
                gnutls_x509_crt_set_key_purpose_oid(c, GNUTLS_KP_TLS_WWW_CLIENT, 0)},
       }) {
    if (s.rv < 0) return gnutlsErr(s.what, s.rv);
  }
  if (int rv = gnutls_x509_crt_sign2(c, c, key->get(), GNUTLS_DIG_SHA256, 0); rv < 0) {
    return gnutlsErr("sign certificate", rv);
  }
  Datum der;
  if (int rv = gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_DER, &der.d); rv < 0) {
    return gnutlsErr("encode certificate", rv);
  }
  Result<std::string> sec1 = detail::EncodeSEC1(key->get());
  if (!sec1) return sec1.error();
  return detail::PEMBlock(certType, der.str()) + detail::PEMBlock(ecKeyType, *sec1);
}

std::string Fingerprint(std::span<const uint8_t> der) {
  std::array<unsigned char, 32> digest{};
  // SHA-256 over memory cannot fail once the library is loaded.
  (void)gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data());
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(hexDigits[b >> 4]);
    out.push_back(hexDigits[b & 15]);
  }
  return out;
}

std::string Fingerprint(std::string_view der) {
  return Fingerprint(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
}

namespace {

Result<Certificate> parseFile(const std::string& path, std::string_view pem) {
  Result<Certificate> cert = detail::ParseIdentity(pem);
  if (cert) return cert;
  // "trust: <path>: <what is wrong>", still recognisable as the parse error.
  std::string_view why = cert.error().message();
  if (why.starts_with("trust: ")) why.remove_prefix(7);
  return Error::Wrapped(fmt::format("trust: {}: {}", path, why), cert.error());
}

}  // namespace

Result<Certificate> Identity(const std::string& dir) {
  const std::string path = fsutil::Join(dir, identityFile);
  Result<std::string> existing = fsutil::ReadFile(path);
  if (existing) return parseFile(path, *existing);
  if (!Is(existing.error(), fsutil::ErrNotExist)) return existing.error();

  // Two programs starting on a fresh directory would each make an identity, and
  // one would go on with a key whose certificate the file no longer holds: the
  // making is one step under the directory's lock, and the second finds the
  // first one's file. A directory that cannot be locked is left for the write to
  // report.
  Result<fsutil::DirLock> held = fsutil::LockDir(dir);
  existing = fsutil::ReadFile(path);
  if (existing) return parseFile(path, *existing);
  if (!Is(existing.error(), fsutil::ErrNotExist)) return existing.error();

  Result<std::string> pem = NewIdentityPEM();
  if (!pem) return pem.error();
  if (Error err = fsutil::WriteFileAtomic(path, *pem, 0600)) return err;
  return detail::ParseIdentity(*pem);
}

}  // namespace vl::trust
