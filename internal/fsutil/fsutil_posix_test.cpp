#include <gtest/gtest.h>

#include <filesystem>

#include "fsutil/fsutil.h"
#include "testsupport/tempdir.h"

namespace vl::fsutil {
namespace {

namespace fs = std::filesystem;

using FsutilPosixTest = testsupport::TempDirTest;

// The state directory holds the host's private key and the paired devices: files
// and directories get exactly the modes asked for.
TEST_F(FsutilPosixTest, NewFilesAndDirectoriesTakeTheModesAskedFor) {
  const std::string target = path("a/b/c.json");
  ASSERT_FALSE(WriteFileAtomic(target, "hello", 0600));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path("a")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path("a/b")).permissions() & fs::perms::all, fs::perms::owner_all);

  // A replacement takes the new mode.
  ASSERT_FALSE(WriteFileAtomic(target, "", 0640));
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A file where the directory should be fails the free-name check itself (the
// system says "not a directory" rather than "missing"), so no name is chosen.
TEST_F(FsutilPosixTest, QuarantineBelowAFileChoosesNoName) {
  put(path("plain"), "x");
  Quarantined q = Quarantine(path("plain/trusted.json"));
  EXPECT_TRUE(q.err);
  EXPECT_EQ(q.path, "");
}

}  // namespace
}  // namespace vl::fsutil
