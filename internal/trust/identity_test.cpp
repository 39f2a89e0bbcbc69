#include <gmock/gmock.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/sys.h"
#include "fsutil/fsutil.h"
#include "testsupport/tempdir.h"
#include "trust/internal.h"
#include "trust/trust.h"

namespace vl::trust {
namespace {

namespace fs = std::filesystem;

using IdentityTest = testsupport::TempDirTest;

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using CrtPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

CrtPtr importDER(const std::string& der) {
  gnutls_x509_crt_t c = nullptr;
  EXPECT_EQ(gnutls_x509_crt_init(&c), 0);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                   static_cast<unsigned>(der.size())};
  EXPECT_EQ(gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER), 0);
  return CrtPtr(c);
}

// The PEM blocks of a text, as (type, body lines).
std::vector<std::pair<std::string, std::vector<std::string>>> pemBlocks(const std::string& text) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::regex block("-----BEGIN ([A-Z ]+)-----\n((?:[A-Za-z0-9+/=]+\n)*)-----END \\1-----\n");
  for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
    std::vector<std::string> lines;
    std::string body = (*it)[2];
    for (size_t p = 0; p < body.size();) {
      size_t nl = body.find('\n', p);
      lines.push_back(body.substr(p, nl - p));
      p = nl + 1;
    }
    out.emplace_back((*it)[1], lines);
  }
  return out;
}

TEST_F(IdentityTest, CreatedOnceThenLoaded) {
  Result<Certificate> first = Identity(dir_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string file = path("identity.pem");
  // The directory's lock, taken for the making, stays beside it.
  EXPECT_THAT(names(), ::testing::ElementsAre(".lock", "identity.pem"));

  // Certificate block then SEC 1 key block, 64-character lines, nothing else.
  const std::string text = get(file);
  auto blocks = pemBlocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].first, "CERTIFICATE");
  EXPECT_EQ(blocks[1].first, "EC PRIVATE KEY");
  for (auto& [type, lines] : blocks) {
    for (size_t i = 0; i < lines.size(); i++) {
      if (i + 1 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 64u);
      }
      EXPECT_LE(lines[i].size(), 64u);
    }
  }
  EXPECT_EQ(first->PEM(), text);
  ASSERT_EQ(first->chain.size(), 1u);
  EXPECT_EQ(first->keyType, "EC PRIVATE KEY");
  EXPECT_EQ(first->keyDER.size(), 121u);

  Result<Certificate> second = Identity(dir_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->Fingerprint(), first->Fingerprint());
  EXPECT_EQ(second->PEM(), text);
  EXPECT_EQ(get(file), text);

  // What the transport does with it: load chain and key from the PEM text.
  gnutls_certificate_credentials_t cred = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  const std::string pem = first->PEM();
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                   static_cast<unsigned>(pem.size())};
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(cred, &d, &d, GNUTLS_X509_FMT_PEM, nullptr, 0), 0);
  gnutls_certificate_free_credentials(cred);
}

TEST_F(IdentityTest, NewCertificateHasExactlyTheRequiredFields) {
  using namespace std::chrono;
  const auto before = system_clock::now();
  Result<Certificate> id = Identity(dir_);
  const auto after = system_clock::now();
  ASSERT_TRUE(id.ok()) << id.error().message();
  CrtPtr crt = importDER(id->Leaf());
  gnutls_x509_crt_t c = crt.get();

  EXPECT_EQ(gnutls_x509_crt_get_version(c), 3);

  // Serial: the creation time in nanoseconds, positive.
  unsigned char serial[32];
  size_t serialLen = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(c, serial, &serialLen), 0);
  ASSERT_LE(serialLen, 9u);
  EXPECT_EQ(serial[0] & 0x80, 0);
  uint64_t ns = 0;
  for (size_t i = 0; i < serialLen; i++) ns = ns << 8 | serial[i];
  EXPECT_GE(ns,
            static_cast<uint64_t>(duration_cast<nanoseconds>(before.time_since_epoch()).count()));
  EXPECT_LE(ns,
            static_cast<uint64_t>(duration_cast<nanoseconds>(after.time_since_epoch()).count()));

  // Subject and issuer: the common name alone.
  Result<std::string> host = sys::HostName();
  ASSERT_TRUE(host.ok());
  gnutls_datum_t dn{};
  ASSERT_EQ(gnutls_x509_crt_get_dn3(c, &dn, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dn.data), dn.size), "CN=vorla " + *host);
  gnutls_free(dn.data);
  gnutls_datum_t subj{}, iss{};
  ASSERT_EQ(gnutls_x509_crt_get_raw_dn(c, &subj), 0);
  ASSERT_EQ(gnutls_x509_crt_get_raw_issuer_dn(c, &iss), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(subj.data), subj.size),
            std::string(reinterpret_cast<char*>(iss.data), iss.size));
  gnutls_free(subj.data);
  gnutls_free(iss.data);

  // Validity: one hour back, thirty calendar years on.
  const std::time_t notBefore = gnutls_x509_crt_get_activation_time(c);
  const std::time_t notAfter = gnutls_x509_crt_get_expiration_time(c);
  EXPECT_GE(notBefore, system_clock::to_time_t(before) - 3600);
  EXPECT_LE(notBefore, system_clock::to_time_t(after) - 3600);
  const std::time_t created = notBefore + 3600;
  const std::tm start = *std::gmtime(&created);
  std::tm end = *std::gmtime(&notAfter);
  EXPECT_EQ(end.tm_year, start.tm_year + 30);
  if (!(start.tm_mon == 1 && start.tm_mday == 29)) {
    EXPECT_EQ(end.tm_mon, start.tm_mon);
    EXPECT_EQ(end.tm_mday, start.tm_mday);
  }
  EXPECT_EQ(end.tm_hour, start.tm_hour);
  EXPECT_EQ(end.tm_min, start.tm_min);
  EXPECT_LE(std::abs(end.tm_sec - start.tm_sec), 1);  // validity reads the clock again

  // Key: ECDSA P-256; signed with ECDSA-SHA256 by itself.
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(c, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(c, &curve, &x, &y), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(c), GNUTLS_SIGN_ECDSA_SHA256);
  unsigned status = ~0u;
  gnutls_x509_crt_t self = c;
  ASSERT_EQ(
      gnutls_x509_crt_verify(
          c, &self, 1, GNUTLS_VERIFY_DISABLE_CA_SIGN | GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status),
      0);
  EXPECT_EQ(status, 0u);

  // Extensions: key usage, then extended key usage, and nothing else.
  unsigned usage = 0, critical = 0;
  ASSERT_EQ(gnutls_x509_crt_get_key_usage(c, &usage, &critical), 0);
  EXPECT_EQ(usage, static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE));
  std::vector<std::string> purposes;
  for (unsigned i = 0;; i++) {
    char oid[128];
    size_t size = sizeof oid;
    int rv = gnutls_x509_crt_get_key_purpose_oid(c, i, oid, &size, nullptr);
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    ASSERT_EQ(rv, 0);
    purposes.emplace_back(oid);
  }
  EXPECT_THAT(purposes, ::testing::ElementsAre(GNUTLS_KP_TLS_WWW_SERVER, GNUTLS_KP_TLS_WWW_CLIENT));
  std::vector<std::string> extensions;
  for (unsigned i = 0;; i++) {
    char oid[128];
    size_t size = sizeof oid;
    int rv = gnutls_x509_crt_get_extension_oid(c, i, oid, &size);
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    ASSERT_EQ(rv, 0);
    extensions.emplace_back(oid);
  }
  EXPECT_THAT(extensions, ::testing::ElementsAre("2.5.29.15", "2.5.29.37"));
  char san[256];
  size_t sanSize = sizeof san;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(c, 0, san, &sanSize, nullptr),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  EXPECT_EQ(gnutls_x509_crt_get_basic_constraints(c, nullptr, nullptr, nullptr),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
}

TEST_F(IdentityTest, DamagedFileFailsAndIsLeftAlone) {
  Result<std::string> made = NewIdentityPEM();
  Result<std::string> other = NewIdentityPEM();
  ASSERT_TRUE(made.ok() && other.ok());
  const std::string good = *made;
  const size_t keyAt = good.find("-----BEGIN EC PRIVATE KEY-----");
  const std::string certBlock = good.substr(0, keyAt);
  const std::string keyBlock = good.substr(keyAt);
  const std::string otherKey = other->substr(other->find("-----BEGIN EC PRIVATE KEY-----"));
  std::string flipped = certBlock;
  flipped[200] = flipped[200] == 'A' ? 'B' : 'A';  // a changed byte inside the DER

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"key block removed", certBlock},
      {"certificate block removed", keyBlock},
      {"key of another identity", certBlock + otherKey},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"not PEM", "hello\n"},
      {"damaged certificate", flipped + keyBlock},
      {"bad base64", certBlock.substr(0, 100) + "!!!!" + certBlock.substr(104) + keyBlock},
      {"no end line", good.substr(0, good.size() - 30)},
  };
  const std::string file = path("identity.pem");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(file, c.text);
    Result<Certificate> id = Identity(dir_);
    ASSERT_FALSE(id.ok());
    EXPECT_THAT(id.error().message(), ::testing::StartsWith("trust: " + file + ": "));
    EXPECT_EQ(get(file), c.text);
    EXPECT_THAT(names(), ::testing::ElementsAre("identity.pem"));
  }
  put(file, good);
  EXPECT_TRUE(Identity(dir_).ok());
}

TEST_F(IdentityTest, OtherFailuresCreateNothing) {
  // The identity path is a directory: not "missing", so nothing is made.
  ASSERT_FALSE(fsutil::MkdirAll(path("identity.pem"), 0700));
  Result<Certificate> id = Identity(dir_);
  EXPECT_FALSE(id.ok());
  EXPECT_TRUE(fs::is_directory(path("identity.pem")));
  EXPECT_TRUE(fs::is_empty(path("identity.pem")));

  // The directory cannot be made: the write fails, and no file appears.
  put(path("plain"), "x");
  id = Identity(path("plain/state"));
  EXPECT_FALSE(id.ok());
  EXPECT_EQ(get(path("plain")), "x");
}

TEST(SEC1Test, FreshKeysAlwaysCarryA32BytePrivateKey) {
  for (int i = 0; i < 100; i++) {
    SCOPED_TRACE(i);
    gnutls_x509_privkey_t key = nullptr, back = nullptr;
    ASSERT_EQ(gnutls_x509_privkey_init(&key), 0);
    ASSERT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              0);
    Result<std::string> der = detail::EncodeSEC1(key);
    ASSERT_TRUE(der.ok()) << der.error().message();
    ASSERT_EQ(der->size(), 121u);
    EXPECT_EQ(der->substr(0, 7), std::string("\x30\x77\x02\x01\x01\x04\x20", 7));

    // Read back through GnuTLS: the same key, and the same bytes again.
    ASSERT_EQ(gnutls_x509_privkey_init(&back), 0);
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(der->data()),
                     static_cast<unsigned>(der->size())};
    ASSERT_EQ(gnutls_x509_privkey_import(back, &d, GNUTLS_X509_FMT_DER), 0);
    EXPECT_EQ(gnutls_x509_privkey_verify_params(back), 0);
    Result<std::string> again = detail::EncodeSEC1(back);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *der);
    unsigned char id1[64], id2[64];
    size_t n1 = sizeof id1, n2 = sizeof id2;
    ASSERT_EQ(gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id1, &n1), 0);
    ASSERT_EQ(gnutls_x509_privkey_get_key_id(back, GNUTLS_KEYID_USE_SHA256, id2, &n2), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id1), n1),
              std::string(reinterpret_cast<char*>(id2), n2));
    gnutls_x509_privkey_deinit(key);
    gnutls_x509_privkey_deinit(back);
  }
}

TEST(PEMTest, LinesOf64AndPadding) {
  struct Case {
    std::string der, want;
  } cases[] = {
      {"", "-----BEGIN X-----\n-----END X-----\n"},
      {"f", "-----BEGIN X-----\nZg==\n-----END X-----\n"},
      {"fo", "-----BEGIN X-----\nZm8=\n-----END X-----\n"},
      {"foo", "-----BEGIN X-----\nZm9v\n-----END X-----\n"},
      {std::string(48, '\xff'),
       "-----BEGIN X-----\n" + std::string(64, '/') + "\n-----END X-----\n"},
      {std::string(49, '\0'),
       "-----BEGIN X-----\n" + std::string(64, 'A') + "\nAA==\n-----END X-----\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::PEMBlock("X", c.der), c.want);
}

TEST(FingerprintTest, LowerCaseHexOfSHA256) {
  EXPECT_EQ(Fingerprint(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Fingerprint(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::vector<uint8_t> bytes = {'a', 'b', 'c'};
  EXPECT_EQ(Fingerprint(bytes), Fingerprint(std::string_view("abc")));
  for (int i = 0; i < 20; i++) {
    std::string fp = Fingerprint(std::string(static_cast<size_t>(i), static_cast<char>(i)));
    EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{64}"))) << fp;
  }
  Certificate none;
  EXPECT_EQ(none.Fingerprint(), "");
  EXPECT_EQ(none.PEM(), "");
}

}  // namespace
}  // namespace vl::trust
