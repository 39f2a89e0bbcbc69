#include "testsupport/identity.h"

#include <cstdio>
#include <cstdlib>

#include "trust/trust.h"

namespace vl::testsupport {

std::string IdentityPEM() {
  Result<std::string> pem = trust::NewIdentityPEM();
  if (!pem) {
    std::fprintf(stderr, "testsupport: no throwaway identity: %s\n", pem.error().message().c_str());
    std::abort();
  }
  return *pem;
}

}  // namespace vl::testsupport
