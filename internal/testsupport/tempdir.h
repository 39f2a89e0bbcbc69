// A fresh temporary directory per test, removed afterwards, with small helpers for
// the files in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::testsupport {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Makes every directory below the temporary one writable again (a test may have
  // left one read-only), then removes it all.
  void TearDown() override;

  // Whether permission bits stop this process from creating a file in a directory
  // made read-only (not so for root).
  bool readOnlyDirsBite() const;

  // name joined to the temporary directory.
  std::string path(const std::string& name) const;
  // A file's content, or "<the error's text>" when it cannot be read.
  static std::string get(const std::string& p);
  // Replaces a file's content with data.
  static void put(const std::string& p, const std::string& data);
  // The names in the temporary directory, or in dir, sorted.
  std::vector<std::string> names() const { return names(dir_); }
  static std::vector<std::string> names(const std::string& dir);

  std::string dir_;
};

}  // namespace vl::testsupport
