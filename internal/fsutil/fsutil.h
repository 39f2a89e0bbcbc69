// Files the programs own are never written in place: they are replaced whole, so a
// reader (or a crash) sees either the old or the new content. A damaged file is
// moved aside, never deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fsutil/platform.h"

namespace vl::fsutil {

// Replaces the file at path with data: the directory (and missing parents) is made
// with mode 0700, the data goes to an exclusively created temporary file named
// <base>.tmp-<digits> beside path, which gets permission bits mode (a failure to set
// them is ignored), is synced, closed and renamed onto path. A failed rename is
// tried again up to 5 attempts in all, waiting 15, 30, 45 and 60 ms in between.
// On any failure path keeps its old content and the temporary file is removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode);

// The file in a directory whose lock LockDir takes.
inline constexpr std::string_view LockFileName = ".lock";

// An exclusive lock on a directory among the processes (and threads) that take it
// with LockDir, so that a read, change and write of a file in it is one step for
// all of them. Held until destroyed, or the process ends.
class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&& o) noexcept : f_(o.f_) { o.f_ = {}; }
  DirLock& operator=(DirLock&& o) noexcept;
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  friend Result<DirLock> LockDir(const std::string& dir);
  os::File f_;
};

// Makes dir (mode 0700, with missing parents) and waits for its lock, held in the
// file LockFileName inside it.
Result<DirLock> LockDir(const std::string& dir);

// Removes the temporary files that WriteFileAtomic for path left behind when the
// process died before its rename (<base>.tmp-<digits> beside path). Call it only
// while no other writer of path can be in the middle of a write. Returns how many
// were removed; a name that cannot be removed is left and the first such error
// returned. Holding LockDir of the directory is how a caller knows that.
struct Swept {
  int removed = 0;
  Error err;
};
Swept RemoveStaleTemps(const std::string& path);

// Where Quarantine moved a file. path is set also when the rename itself failed.
struct Quarantined {
  std::string path;
  Error err;
};

// Moves path aside to "<path>.corrupt-yyyymmdd-hhmmss" (local time), or, when that
// name is taken, to the first free "<that>-1", "<that>-2", ...
Quarantined Quarantine(const std::string& path);
// Quarantine with the time stamp taken from now.
Quarantined QuarantineAt(const std::string& path, std::chrono::system_clock::time_point now);
// The files Quarantine moved path to that are still there, oldest first (by the
// time in their names); none when path's directory does not exist.
Result<std::vector<std::string>> QuarantinedCopies(const std::string& path);

}  // namespace vl::fsutil
