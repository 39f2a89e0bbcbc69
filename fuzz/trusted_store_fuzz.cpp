// The paired-devices file (trusted.json) as the host loads it. A file that loads
// must come back the same after the store writes it in its own form; one that does
// not is refused as damaged (so that it is set aside), never as anything else.
#include "fuzz_util.h"
#include "trust/internal.h"
#include "trust/trust.h"

using namespace vl;
using namespace vl::trust;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<std::shared_ptr<Store>> s = trust::detail::storeFromBytes("trusted.json", bytes);
  if (!s) {
    if (!Is(s.error(), ErrBadStoreFile)) fuzz::Fail("not reported as a damaged file:", s.error().message());
    return 0;
  }
  std::map<std::string, std::string, std::less<>> m;
  for (const std::string& k : (*s)->Keys()) m[k] = *(*s)->Get(k);
  const std::string form = Store::Encode(m);
  Result<std::shared_ptr<Store>> again = trust::detail::storeFromBytes("trusted.json", form);
  if (!again) fuzz::Fail("the store's own form does not load:", again.error().message());
  // Text that is not UTF-8 is repaired on the way out, so compare the second pass.
  std::map<std::string, std::string, std::less<>> m2;
  for (const std::string& k : (*again)->Keys()) m2[k] = *(*again)->Get(k);
  if (Store::Encode(m2) != form) fuzz::Fail("the store's own form changes on a round trip");
  return 0;
}
