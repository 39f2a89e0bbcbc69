/*
 * Gives each test a directory of its own and removes it afterwards, with helpers to build paths in
 * it and to read, write and list files. When SetUp fails, dir_ stays empty, which TearDown takes
 * as nothing to clean up.
 */
#include "testsupport/tempdir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/sys.h"
#include "fsutil/fsutil.h"

namespace vl::testsupport {

namespace fs = std::filesystem;

void TempDirTest::SetUp() {
  Result<std::string> d = sys::MakeTempDir("vl-test-");
  ASSERT_TRUE(d.ok()) << d.error().message();
  dir_ = *d;
}

void TempDirTest::TearDown() {
  if (dir_.empty()) return;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir_, ec)) {
    // The iterator descends into a directory only on its next step, so the permissions are back
    // before it has to be read.
    if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, ec);
  }
  EXPECT_FALSE(sys::RemoveAll(dir_));
}

bool TempDirTest::readOnlyDirsBite() const {
  const std::string probe = path("ro-probe");
  fs::create_directory(probe);
  fs::permissions(probe, fs::perms::owner_read | fs::perms::owner_exec);
  // The stream tests false when the file could not be created, so a refusal makes bites true.
  const bool bites = !std::ofstream(fsutil::Join(probe, "f"));
  fs::permissions(probe, fs::perms::owner_all);
  fs::remove_all(probe);
  return bites;
}

std::string TempDirTest::path(const std::string& name) const { return fsutil::Join(dir_, name); }

std::string TempDirTest::get(const std::string& p) {
  Result<std::string> r = fsutil::ReadFile(p);
  return r ? *r : "<" + r.error().message() + ">";
}

void TempDirTest::put(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::vector<std::string> TempDirTest::names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vl::testsupport
