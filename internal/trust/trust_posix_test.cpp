#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/tempdir.h"
#include "trust/trust.h"

namespace vl::trust {
namespace {

namespace fs = std::filesystem;

using TrustPosixTest = testsupport::TempDirTest;

// The private key and the paired devices are for the owner's eyes only. (Windows
// keeps them in the user's own LOCALAPPDATA, private by its access rules.)
TEST_F(TrustPosixTest, KeyAndPairedDevicesAreReadableByTheOwnerOnly) {
  ASSERT_TRUE(Identity(dir_).ok());
  Result<std::shared_ptr<Store>> s = OpenStore(path("trusted.json"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_FALSE((*s)->Set("a", "1"));
  for (const char* name : {"identity.pem", "trusted.json"}) {
    EXPECT_EQ(fs::status(path(name)).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

}  // namespace
}  // namespace vl::trust
