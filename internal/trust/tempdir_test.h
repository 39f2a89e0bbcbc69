// A fresh temporary directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sys.h"
#include "fsutil/fsutil.h"

namespace vl::trust {

// Gives each test its own directory, held in dir_ from SetUp to TearDown, with helpers that write
// and read whole files and list entries, so tests can compare exact bytes and names on disk.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> d = sys::MakeTempDir("vl-trust-test-");
    ASSERT_TRUE(d.ok()) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override {
    std::error_code ec;  // a test may have left a directory read-only
    // The body runs before the iterator descends, so a directory is opened up in time to be walked
    // and emptied.
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
      if (e.is_directory(ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, ec);
    }
    EXPECT_FALSE(sys::RemoveAll(dir_));
  }

  // Whether permission bits stop this process from creating a file in a directory
  // made read-only (not so for root).
  bool readOnlyDirsBite() const {
    const std::string probe = path("ro-probe");
    std::filesystem::create_directory(probe);
    std::filesystem::permissions(
        probe, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // The stream tests false when the open failed; for root the open succeeds, so the result is
    // false.
    bool bites = !std::ofstream(fsutil::Join(probe, "f"));
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(probe);
    return bites;
  }

  std::string path(const std::string& name) const { return fsutil::Join(dir_, name); }
  static std::string get(const std::string& p) {
    Result<std::string> r = fsutil::ReadFile(p);
    // A failed read yields its message in angle brackets, so a mismatch shows the cause.
    return r ? *r : "<" + r.error().message() + ">";
  }
  static void put(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  std::vector<std::string> names() const { return names(dir_); }
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorted, ".lock" comes before "trusted.json".
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

}  // namespace vl::trust
