// Replacing a file that another program holds open, as Windows has it: a reader that
// did not share deletion (a virus scanner, an indexer, an editor) makes the rename
// fail with a sharing violation until it lets go.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "fsutil/fsutil.h"
#include "fsutil/writehooks.h"
#include "testsupport/tempdir.h"

namespace vl::fsutil {
namespace {

using namespace std::chrono_literals;
using FsutilWinTest = testsupport::TempDirTest;

HANDLE HoldOpen(const std::string& path) {
  std::wstring w(path.begin(), path.end());
  return ::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(FsutilWinTest, ReplaceWaitsForAReaderThatLetsGo) {
  std::string p = path("devices.json");
  put(p, "old");
  HANDLE h = HoldOpen(p);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int attempts = 0;
  WriteHooks hooks;
  hooks.rename = [&](const std::string& from, const std::string& to) {
    Error err = os::Rename(from, to);
    // The reader lets go after the second refusal; the wait between attempts is
    // the hook's, so no real time passes.
    if (err && ++attempts == 2) ::CloseHandle(h);
    return err;
  };
  hooks.sleep = [](std::chrono::milliseconds) {};
  EXPECT_FALSE(WriteFileAtomicWith(p, "new", 0600, hooks));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(get(p), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"devices.json"});
}

TEST_F(FsutilWinTest, ReplaceGivesUpOnAReaderThatHoldsOn) {
  std::string p = path("devices.json");
  put(p, "old");
  HANDLE h = HoldOpen(p);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WriteHooks hooks;
  hooks.sleep = [](std::chrono::milliseconds) {};
  Error err = WriteFileAtomicWith(p, "new", 0600, hooks);
  ::CloseHandle(h);
  EXPECT_TRUE(err);
  // The old content stays and no temporary file is left behind.
  EXPECT_EQ(get(p), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"devices.json"});
}

}  // namespace
}  // namespace vl::fsutil
