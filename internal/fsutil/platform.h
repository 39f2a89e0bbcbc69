// The operating-system calls behind the file helpers: every place where POSIX and
// Windows differ in this module lives in platform_posix.cpp or platform_win.cpp.
// Temporary directories, host name and local time come from base/sys.h. Paths are
// UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vl::fsutil {

// The cause of every "file or directory does not exist" failure below.
extern const Error ErrNotExist;

// The whole content of a file. A missing file fails with an error for which
// Is(err, ErrNotExist) holds.
Result<std::string> ReadFile(const std::string& path);

// Makes dir and every missing parent; the directories made get the permission
// bits mode (where the platform keeps such bits). An existing directory is fine;
// an existing non-directory is an error.
Error MkdirAll(const std::string& dir, uint32_t mode);

// Path text helpers: the directory part ("" when path names no directory), the
// last element, and dir joined with name by the platform's separator.
std::string Dir(const std::string& path);
std::string Base(const std::string& path);
std::string Join(const std::string& dir, const std::string& name);

namespace os {

// An open file of the platform (a descriptor or a handle).
struct File {
  intptr_t h = -1;
  bool open() const { return h != -1; }
};

// Creates path exclusively (failing when anything exists there), for writing,
// readable and writable only by the owner. Is(err, ErrExist) holds when the name
// is taken.
extern const Error ErrExist;
Result<File> CreateExclusive(const std::string& path);
Error WriteAll(File f, const std::string& path, std::string_view data);
// Sets the permission bits of the open file; a no-op where the platform has none.
Error Chmod(File f, const std::string& path, uint32_t mode);
// Flushes the file's data and metadata to stable storage.
Error Sync(File f, const std::string& path);
// Closes f and marks it closed, whether or not the close reported an error.
Error Close(File& f, const std::string& path);
Error Remove(const std::string& path);
// Whether anything (a file, a directory, a link, dangling or not) exists at path,
// looked at without following links.
Result<bool> Lexists(const std::string& path);
// The names in dir (no "." or ".."), in no particular order.
Result<std::vector<std::string>> ListDir(const std::string& dir);
// Moves from onto to, replacing an existing file at to.
Error Rename(const std::string& from, const std::string& to);
// Opens path for reading and writing (created, owner-only, when missing) and waits
// for the exclusive lock on it that every process taking it this way honours:
// flock on POSIX, LockFileEx on Windows. Unlock gives it back and closes the file;
// the system gives it back too when the process ends, however it ends.
Result<File> LockFile(const std::string& path);
void Unlock(File& f);
// Makes a finished rename inside dir durable. Best effort: where the platform
// cannot (or need not) do it, nothing happens.
void SyncDir(const std::string& dir);

}  // namespace os
}  // namespace vl::fsutil
