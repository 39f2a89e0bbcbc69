// The identity file (identity.pem): certificate and key blocks, their DER, and the
// check that the key belongs to the certificate. An identity that parses has a
// certificate to fingerprint and a key of the type it claims.
#include "fuzz_util.h"
#include "trust/internal.h"
#include "trust/trust.h"

using namespace vl;
using namespace vl::trust;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  Result<Certificate> c = trust::detail::ParseIdentity(pem);
  if (!c) {
    if (c.error().message().empty()) fuzz::Fail("an error without a text");
    return 0;
  }
  if (c->chain.empty() || c->chain.front().empty()) fuzz::Fail("an identity without a certificate");
  if (c->keyDER.empty()) fuzz::Fail("an identity without a key");
  if (c->Fingerprint().size() != 64) fuzz::Fail("a fingerprint that is not 64 digits");
  return 0;
}
