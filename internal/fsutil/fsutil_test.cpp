#include "fsutil/fsutil.h"
#include "fsutil/writehooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "base/sys.h"
#include "testsupport/tempdir.h"

namespace vl::fsutil {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using FsutilTest = testsupport::TempDirTest;

TEST_F(FsutilTest, PathHelpers) {
  struct Case {
    std::string path, dir, base;
  } cases[] = {
      {"a/b/c.json", "a/b", "c.json"},
      {"c.json", "", "c.json"},
      {"/c.json", "/", "c.json"},
      {"a//b", "a", "b"},
      {"a/b/", "a", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
  }
  EXPECT_EQ(Join("a", "b"), std::string("a") + sys::PathSeparator() + "b");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("", "b"), "b");
}

TEST_F(FsutilTest, ReadFileTellsMissingFromOtherFailures) {
  Result<std::string> missing = ReadFile(path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("fsutil: open "));

  Result<std::string> isDir = ReadFile(dir_);
  ASSERT_FALSE(isDir.ok());
  EXPECT_FALSE(Is(isDir.error(), ErrNotExist));
}

TEST_F(FsutilTest, MkdirAllRefusesAFileInTheWay) {
  put(path("f"), "x");
  EXPECT_TRUE(MkdirAll(path("f/sub"), 0700));
  EXPECT_TRUE(MkdirAll(path("f"), 0700));
  EXPECT_FALSE(MkdirAll(path("d/e"), 0700));
  EXPECT_FALSE(MkdirAll(path("d/e"), 0700));
  EXPECT_TRUE(fs::is_directory(path("d/e")));
}

// The lock is taken in a directory that may not exist yet, given back by the
// holder's end or by a move onto it, and taken again by the next one; a directory
// that cannot be made is an error, not a wait.
TEST_F(FsutilTest, DirLockIsMadeHeldAndGivenBack) {
  const std::string dir = path("state/sub");
  {
    Result<DirLock> first = LockDir(dir);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_THAT(names(dir), ElementsAre(std::string(LockFileName)));
    DirLock moved = std::move(*first);
    *first = DirLock();  // nothing held there any more: a no-op
  }
  Result<DirLock> again = LockDir(dir);
  ASSERT_TRUE(again.ok()) << again.error().message();
  *again = DirLock();
  Result<DirLock> third = LockDir(dir);
  EXPECT_TRUE(third.ok());

  put(path("plain"), "x");
  EXPECT_FALSE(LockDir(path("plain/sub")).ok());
}

TEST_F(FsutilTest, WritesNewFileInMissingDirectories) {
  const std::string target = path("a/b/c.json");
  ASSERT_FALSE(WriteFileAtomic(target, "hello", 0600));
  EXPECT_EQ(get(target), "hello");
  EXPECT_THAT(names(path("a/b")), ElementsAre("c.json"));

  // Replacing takes the new content and leaves nothing else. (The modes, which
  // only POSIX systems keep, are checked in the POSIX tests.)
  ASSERT_FALSE(WriteFileAtomic(target, "", 0640));
  EXPECT_EQ(get(target), "");
  EXPECT_THAT(names(path("a/b")), ElementsAre("c.json"));
}

TEST_F(FsutilTest, TemporaryFileSitsBesideTheTarget) {
  const std::string target = path("trusted.json");
  std::string seen;
  WriteHooks hooks;
  hooks.rename = [&](const std::string& from, const std::string& to) {
    seen = from;
    EXPECT_EQ(to, target);
    EXPECT_EQ(get(from), "data");  // complete before it is renamed
    return os::Rename(from, to);
  };
  ASSERT_FALSE(WriteFileAtomicWith(target, "data", 0600, hooks));
  EXPECT_EQ(Dir(seen), dir_) << seen;
  EXPECT_TRUE(std::regex_match(Base(seen), std::regex("trusted\\.json\\.tmp-[0-9]+"))) << seen;
  EXPECT_EQ(get(target), "data");
}

TEST_F(FsutilTest, FailedStepKeepsOldFileAndRemovesTemporary) {
  using Step = WriteHooks::Step;
  const Error boom("test: boom");
  for (Step step : {Step::Write, Step::Sync, Step::Close}) {
    SCOPED_TRACE(static_cast<int>(step));
    const std::string target = path("state.json");
    put(target, "old");
    WriteHooks hooks;
    hooks.fail = [&](Step s) { return s == step ? boom : Error(); };
    Error err = WriteFileAtomicWith(target, "new", 0600, hooks);
    EXPECT_TRUE(Is(err, boom));
    EXPECT_EQ(get(target), "old");
    EXPECT_THAT(names(dir_), ElementsAre("state.json"));
  }
}

TEST_F(FsutilTest, RenameRetriesWithGrowingWaits) {
  const std::string target = path("state.json");
  put(target, "old");
  std::vector<int> waits;
  int calls = 0;
  WriteHooks hooks;
  hooks.sleep = [&](std::chrono::milliseconds d) { waits.push_back(static_cast<int>(d.count())); };

  // Held open for a moment: the third attempt goes through.
  hooks.rename = [&](const std::string& from, const std::string& to) {
    return ++calls < 3 ? Error("test: busy") : os::Rename(from, to);
  };
  ASSERT_FALSE(WriteFileAtomicWith(target, "new", 0600, hooks));
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(waits, ElementsAre(15, 30));
  EXPECT_EQ(get(target), "new");
  EXPECT_THAT(names(dir_), ElementsAre("state.json"));

  // Never let go: five attempts, the last attempt's error, nothing left behind.
  calls = 0;
  waits.clear();
  std::vector<Error> errs;
  hooks.rename = [&](const std::string&, const std::string&) {
    calls++;
    errs.push_back(Errorf("test: busy {}", calls));
    return errs.back();
  };
  Error err = WriteFileAtomicWith(target, "newer", 0600, hooks);
  EXPECT_EQ(calls, 5);
  EXPECT_THAT(waits, ElementsAre(15, 30, 45, 60));
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_TRUE(Is(err, errs.back()));
  EXPECT_EQ(get(target), "new");
  EXPECT_THAT(names(dir_), ElementsAre("state.json"));
}

TEST_F(FsutilTest, RenameOntoBusyDirectoryFailsCleanly) {
  // A non-empty directory cannot be replaced by a file, even by root.
  const std::string target = path("state.json");
  ASSERT_FALSE(MkdirAll(Join(target, "inner"), 0700));
  int sleeps = 0;
  WriteHooks hooks;
  hooks.sleep = [&](std::chrono::milliseconds) { sleeps++; };
  EXPECT_TRUE(WriteFileAtomicWith(target, "new", 0600, hooks));
  EXPECT_EQ(sleeps, 4);
  EXPECT_THAT(names(dir_), ElementsAre("state.json"));
  EXPECT_THAT(names(target), ElementsAre("inner"));
}

TEST_F(FsutilTest, ParentThatIsAFileFails) {
  put(path("plain"), "keep");
  Error err = WriteFileAtomic(path("plain/state.json"), "new", 0600);
  EXPECT_TRUE(err);
  EXPECT_EQ(get(path("plain")), "keep");
  EXPECT_THAT(names(dir_), ElementsAre("plain"));
}

// Where permission bits do not stop this process (root), the hook refuses the
// create instead, so the test runs, and can fail, for every user.
TEST_F(FsutilTest, ReadOnlyDirectoryFails) {
  const std::string sub = path("ro");
  const std::string target = Join(sub, "state.json");
  ASSERT_FALSE(WriteFileAtomic(target, "old", 0600));
  WriteHooks hooks;
  if (!readOnlyDirsBite()) {
    hooks.fail = [](WriteHooks::Step s) {
      return s == WriteHooks::Step::Create ? Error("test: permission denied") : Error();
    };
  }
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(WriteFileAtomicWith(target, "new", 0600, hooks));
  fs::permissions(sub, fs::perms::owner_all);
  EXPECT_EQ(get(target), "old");
  EXPECT_THAT(names(sub), ElementsAre("state.json"));
}

std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST_F(FsutilTest, QuarantinePicksFirstFreeName) {
  const auto when = localTime(2024, 3, 5, 7, 8, 9);
  const std::string src = path("trusted.json");
  const std::string first = src + ".corrupt-20240305-070809";

  put(src, "one");
  Quarantined q = QuarantineAt(src, when);
  ASSERT_FALSE(q.err);
  EXPECT_EQ(q.path, first);
  EXPECT_EQ(get(first), "one");
  EXPECT_FALSE(fs::exists(src));

  put(src, "two");
  q = QuarantineAt(src, when);
  ASSERT_FALSE(q.err);
  EXPECT_EQ(q.path, first + "-1");
  EXPECT_EQ(get(first + "-1"), "two");

  // A dangling link takes a name just as a file does. Where links need a privilege
  // the test lacks (Windows), a directory stands in for it.
  std::error_code linked;
  fs::create_symlink(path("nowhere"), first + "-2", linked);
  if (linked) {
    ASSERT_TRUE(fs::create_directory(first + "-2"));
  }
  put(src, "three");
  q = QuarantineAt(src, when);
  ASSERT_FALSE(q.err);
  EXPECT_EQ(q.path, first + "-3");
  EXPECT_EQ(get(first + "-3"), "three");
  EXPECT_EQ(get(first), "one");

  // What is still there is found again, oldest first; other names beside it are not.
  put(src + ".corrupt-2023", "not one of them");
  put(path("other.json.corrupt-20240101-000000"), "another file's");
  put(src, "four");
  ASSERT_FALSE(QuarantineAt(src, localTime(2023, 12, 31, 23, 59, 59)).err);
  Result<std::vector<std::string>> found = QuarantinedCopies(src);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<std::string>{src + ".corrupt-20231231-235959", first, first + "-1", first + "-2",
                                              first + "-3"}));
  found = QuarantinedCopies(path("nodir/trusted.json"));
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST_F(FsutilTest, QuarantineFailures) {
  // The rename fails: the chosen name comes back with the error.
  Quarantined q = Quarantine(path("missing.json"));
  EXPECT_TRUE(Is(q.err, ErrNotExist));
  EXPECT_EQ(Dir(q.path), dir_) << q.path;
  EXPECT_TRUE(std::regex_match(Base(q.path), std::regex("missing\\.json\\.corrupt-[0-9]{8}-[0-9]{6}")))
      << q.path;

  // A file where the directory should be: it fails, whichever step finds it.
  put(path("plain"), "x");
  q = Quarantine(path("plain/trusted.json"));
  EXPECT_TRUE(q.err);
}

}  // namespace
}  // namespace vl::fsutil
