#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "fsutil/fsutil.h"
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

// Runs fn in a child process; its exit code is fn's (0 for success).
pid_t inChild(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int exitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Two processes that opened one store (two hosts sharing a state directory, two
// viewers sharing their known hosts) change it turn about: every change of both
// stands in the end, removals included, and each sees the other's entries.
TEST_F(TrustPosixTest, TwoProcessesChangingOneStoreKeepEveryChange) {
  const std::string file = path("trusted.json");
  put(file, R"({"kept": "1", "removed": "2"})");
  auto opened = OpenStore(file);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<Store> s = *opened;
  constexpr int each = 40;
  // Both write as one from here on: the child's copy of the store is the one
  // the parent opened.
  const pid_t child = inChild([&] {
    int failed = 0;
    for (int i = 0; i < each; i++) failed += s->Set("child-" + std::to_string(i), "c") ? 1 : 0;
    failed += s->Delete("removed") ? 1 : 0;
    return failed == 0 ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  for (int i = 0; i < each; i++) ASSERT_FALSE(s->Set("parent-" + std::to_string(i), "p"));
  ASSERT_EQ(exitCode(child), 0);

  auto again = OpenStore(file);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->Len(), size_t{2 * each + 1});
  EXPECT_EQ((*again)->Get("kept"), "1");
  EXPECT_EQ((*again)->Get("removed"), std::nullopt);
  for (int i = 0; i < each; i++) {
    EXPECT_EQ((*again)->Get("child-" + std::to_string(i)), "c") << i;
    EXPECT_EQ((*again)->Get("parent-" + std::to_string(i)), "p") << i;
  }
  // The parent's own store reads the child's entries without opening again.
  EXPECT_EQ(s->Get("child-0"), "c");
  EXPECT_EQ(s->Len(), size_t{2 * each + 1});
  // A first sighting does not replace what another process recorded first.
  auto pinned = s->Add("child-1", "other");
  ASSERT_TRUE(pinned.ok()) << pinned.error().message();
  EXPECT_EQ(*pinned, "c");
  pinned = s->Add("new", "n");
  ASSERT_TRUE(pinned.ok()) << pinned.error().message();
  EXPECT_EQ(*pinned, "n");
}

// Whether the system's lock table shows pid waiting for a lock (Linux lists a
// blocked request with "->" before it).
bool waitsForALock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string who = fmt::format(" {} ", pid);
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(who) != std::string::npos) return true;
  }
  return false;
}

// A save in progress in another process has its temporary file beside the store:
// opening the store sweeps such leftovers only once that save has let go of the
// directory.
TEST_F(TrustPosixTest, OpeningWaitsForASaveInProgressBeforeItSweeps) {
  const std::string file = path("trusted.json");
  const std::string writing = path("trusted.json.tmp-4242");
  // The child starts before the lock is taken: a lock held through a descriptor
  // the child inherited would be its own as well.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = inChild([&] {
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) return 2;
    return OpenStore(file).ok() ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  close(go[0]);
  auto held = fsutil::LockDir(dir_);
  ASSERT_TRUE(held.ok()) << held.error().message();
  put(writing, "half a save");
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool waiting = false;
  int status = 0;
  while (!(waiting = waitsForALock(child)) && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "the open did not wait for the save";
    std::this_thread::yield();
  }
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(fs::exists(writing));
  *held = fsutil::DirLock();  // the save ends (without its rename, as if it crashed)
  EXPECT_EQ(exitCode(child), 0);
  EXPECT_FALSE(fs::exists(writing));
}

}  // namespace
}  // namespace vl::trust
