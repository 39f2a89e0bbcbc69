#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/sys.h"
#include "fsutil/fsutil.h"
#include "testsupport/tempdir.h"
#include "trust/internal.h"
#include "trust/trust.h"

namespace vl::trust {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using StoreTest = testsupport::TempDirTest;

std::shared_ptr<Store> open(const std::string& p) {
  Result<std::shared_ptr<Store>> s = OpenStore(p);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s ? *s : nullptr;
}

TEST_F(StoreTest, MissingFileIsEmptyUntilTheFirstChange) {
  const std::string file = path("trusted.json");
  auto s = open(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_FALSE(s->Delete("absent"));
  Store::Cleared c = s->Clear();
  EXPECT_EQ(c.removed, 0u);
  EXPECT_FALSE(c.err);
  EXPECT_FALSE(fs::exists(file));  // neither of them wrote

  ASSERT_FALSE(s->Set("b", "2"));
  ASSERT_FALSE(s->Set("a", "1"));
  EXPECT_EQ(get(file), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
  // The directory's lock lives beside the file.
  EXPECT_THAT(names(), ElementsAre(".lock", "trusted.json"));

  // Absent key: success, file not touched (even when it changed under us).
  put(file, "sentinel");
  EXPECT_FALSE(s->Delete("zzz"));
  EXPECT_EQ(get(file), "sentinel");

  // A change to a file damaged meanwhile sets it aside rather than writing over it.
  ASSERT_FALSE(s->Set("a", "one"));
  EXPECT_EQ(names().size(), 3u);
  EXPECT_EQ(s->Get("a"), "one");
  EXPECT_EQ(s->Get("zzz"), std::nullopt);
  ASSERT_FALSE(s->Delete("a"));
  EXPECT_EQ(get(file), "{\n  \"b\": \"2\"\n}");
  c = s->Clear();
  EXPECT_EQ(c.removed, 1u);
  EXPECT_FALSE(c.err);
  EXPECT_EQ(get(file), "{}");

  // And it reads back what it wrote.
  ASSERT_FALSE(s->Set("k", "v"));
  auto again = open(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("k"), "v");
  EXPECT_EQ(again->Len(), 1u);
}

// A save killed between creating its temporary file and the rename leaves that file
// behind; without the sweep on load they pile up in the state directory, one per
// crash. Only the store's own leftovers go: other files, and names that merely look
// alike, stay.
TEST_F(StoreTest, LoadRemovesTemporaryFilesOfCrashedSaves) {
  const std::string file = path("trusted.json");
  put(file, "{\"k\":\"v\"}");
  for (const char* n : {"trusted.json.tmp-1", "trusted.json.tmp-4294967295"}) put(path(n), "{\"half");
  const char* kept[] = {"identity.pem",          "identity.pem.tmp-7",      "trusted.json.tmp-",
                        "trusted.json.tmp-12x",  "trusted.json.corrupt-20240305-070809",
                        "other.json.tmp-3"};
  for (const char* n : kept) put(path(n), "x");

  auto s = open(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("k"), "v");
  EXPECT_THAT(names(), ElementsAre(".lock", "identity.pem", "identity.pem.tmp-7", "other.json.tmp-3",
                                   "trusted.json", "trusted.json.corrupt-20240305-070809",
                                   "trusted.json.tmp-", "trusted.json.tmp-12x"));

  // Also when the file itself never got written.
  ASSERT_TRUE(fs::remove(file));
  put(path("trusted.json.tmp-9"), "");
  s = open(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_FALSE(fs::exists(path("trusted.json.tmp-9")));
}

TEST_F(StoreTest, KeysInByteOrder) {
  auto s = open(path("trusted.json"));
  for (const char* k : {"b", "\xc3\xa9", "B", "a", "a0"}) ASSERT_FALSE(s->Set(k, "x"));
  EXPECT_THAT(s->Keys(), ElementsAre("B", "a", "a0", "b", "\xc3\xa9"));
}

TEST_F(StoreTest, AcceptedFileForms) {
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  } cases[] = {
      {"{}", {}},
      {" \n{ } \n", {}},
      {"null", {}},
      {R"({"x":"1","y":""})", {"x", "y"}},
      {R"({"x":"1","x":"2"})", {"x"}},  // the later duplicate wins
  };
  const std::string file = path("trusted.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(file, c.text);
    auto s = open(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Keys(), c.keys);
  }
  EXPECT_EQ(open(file)->Get("x"), "2");

  // A file holding only null takes additions like an empty one.
  put(file, "null");
  auto s = open(file);
  ASSERT_FALSE(s->Set("fp", "label"));
  EXPECT_EQ(get(file), "{\n  \"fp\": \"label\"\n}");
}

// Occupies the quarantine names of file for the next few seconds: the first n
// candidates of each, so that the next quarantine must take suffix -n.
void occupy(const std::string& file, int n) {
  auto now = std::chrono::system_clock::now();
  for (int s = -1; s <= 5; s++) {
    sys::LocalTime t = sys::Local(now + std::chrono::seconds(s));
    std::string first = fmt::format("{}.corrupt-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", file,
                                    t.year, t.month, t.day, t.hour, t.minute, t.second);
    for (int i = 0; i < n; i++) {
      std::ofstream(i == 0 ? first : fmt::format("{}-{}", first, i)) << "taken";
    }
  }
}

TEST_F(StoreTest, DamagedFilesAreSetAside) {
  const char* damaged[] = {
      "[]",          R"({"a":1})",     "not json", "",     R"({"a":)",      R"("text")",
      R"({"a":{}})", R"({"a":["x"]})", "{} {}",    "true", R"({"a":null})", "{\"a\":\"\xff\"}",
      "\xEF\xBB\xBF{\"a\":\"1\"}", "\xEF\xBB\xBF{}",
  };
  int i = 0;
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    const std::string sub = path(fmt::format("case{}", i));
    ASSERT_FALSE(fsutil::MkdirAll(sub, 0700));
    const std::string file = fsutil::Join(sub, "trusted.json");
    put(file, text);

    Result<std::shared_ptr<Store>> plain = OpenStore(file);
    ASSERT_FALSE(plain.ok());
    EXPECT_TRUE(Is(plain.error(), ErrBadStoreFile));
    EXPECT_THAT(plain.error().message(), ::testing::StartsWith("trust: " + file + ": "));
    EXPECT_EQ(get(file), text);  // OpenStore alone moves nothing

    const int suffix = i % 3;  // none, -1, -2 in turn
    occupy(file, suffix);
    Result<RecoveredStore> r = OpenStoreRecovering(file);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string pattern = std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          R"(\.corrupt-[0-9]{8}-[0-9]{6})" +
                          (suffix ? fmt::format("-{}", suffix) : std::string());
    EXPECT_TRUE(std::regex_match(r->quarantined, std::regex(pattern))) << r->quarantined;
    EXPECT_EQ(get(r->quarantined), text);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(r->store);
    EXPECT_EQ(r->store->Len(), 0u);
    EXPECT_EQ(r->store->Path(), file);

    ASSERT_FALSE(r->store->Set("k", "v"));  // the file comes back with the first change
    EXPECT_EQ(get(file), "{\n  \"k\": \"v\"\n}");
    i++;
  }
}

TEST_F(StoreTest, RecoveringLeavesGoodAndUnreadableFilesAlone) {
  const std::string file = path("trusted.json");
  put(file, R"({"a":"1"})");
  Result<RecoveredStore> r = OpenStoreRecovering(file);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->quarantined, "");
  EXPECT_EQ(r->store->Get("a"), "1");

  // A directory where the file should be cannot be read: an error, nothing moved.
  const std::string dirFile = path("dir.json");
  ASSERT_FALSE(fsutil::MkdirAll(dirFile, 0700));
  r = OpenStoreRecovering(dirFile);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(Is(r.error(), ErrBadStoreFile));
  EXPECT_TRUE(fs::is_directory(dirFile));
  EXPECT_THAT(names(), ElementsAre(".lock", "dir.json", "trusted.json"));
}

TEST_F(StoreTest, FailedSaveKeepsChangeInMemoryAndOldFileOnDisk) {
  const std::string sub = path("state");
  const std::string file = fsutil::Join(sub, "trusted.json");
  ASSERT_FALSE(fsutil::MkdirAll(sub, 0700));
  put(file, R"({"a":"1"})");
  auto s = open(file);

  // The state directory is moved away and a plain file takes its place: no save can
  // succeed, whoever we are.
  const std::string moved = path("moved");
  fs::rename(sub, moved);
  put(sub, "in the way");
  EXPECT_TRUE(s->Set("b", "2"));
  EXPECT_EQ(s->Get("b"), "2");
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_TRUE(s->Delete("a"));
  EXPECT_EQ(s->Get("a"), std::nullopt);
  Store::Cleared c = s->Clear();
  EXPECT_EQ(c.removed, 1u);
  EXPECT_TRUE(c.err);
  EXPECT_EQ(get(sub), "in the way");
  EXPECT_EQ(get(fsutil::Join(moved, "trusted.json")), R"({"a":"1"})");
  EXPECT_THAT(names(moved), ElementsAre(".lock", "trusted.json"));

  // Once the directory is back, the next change saves what memory holds.
  fs::remove(sub);
  fs::rename(moved, sub);
  ASSERT_FALSE(s->Set("c", "3"));
  EXPECT_EQ(get(file), "{\n  \"c\": \"3\"\n}");
}

// Where permission bits do not stop this process (root), the write hook refuses
// the save instead, so the test runs, and can fail, for every user.
TEST_F(StoreTest, FailedSaveInReadOnlyDirectory) {
  const std::string sub = path("ro");
  const std::string file = fsutil::Join(sub, "trusted.json");
  ASSERT_FALSE(fsutil::MkdirAll(sub, 0700));
  auto s = open(file);
  ASSERT_FALSE(s->Set("a", "1"));
  const std::string before = get(file);
  if (!readOnlyDirsBite()) {
    fsutil::WriteHooks hooks;
    hooks.fail = [](fsutil::WriteHooks::Step step) {
      return step == fsutil::WriteHooks::Step::Create ? Error("test: permission denied") : Error();
    };
    detail::StoreSeams::SetWriteHooks(*s, std::move(hooks));
  }
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(s->Set("b", "2"));
  fs::permissions(sub, fs::perms::owner_all);
  EXPECT_EQ(get(file), before);
  EXPECT_THAT(names(sub), ElementsAre(".lock", "trusted.json"));
  EXPECT_EQ(s->Get("b"), "2");
}

TEST(StoreEncodeTest, FileForm) {
  EXPECT_EQ(Store::Encode({}), "{}");
  EXPECT_EQ(Store::Encode({{"k", "v"}}), "{\n  \"k\": \"v\"\n}");
  EXPECT_EQ(Store::Encode({{"q\"", "a\\b\n"}}), "{\n  \"q\\\"\": \"a\\\\b\\n\"\n}");
  // Text that is not UTF-8 is written, not refused.
  EXPECT_EQ(Store::Encode({{"k", "\xff"}}), "{\n  \"k\": \"\xef\xbf\xbd\"\n}");
}

}  // namespace
}  // namespace vl::trust
