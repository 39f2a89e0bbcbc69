// The POSIX side of the file helpers' platform layer.
#include "fsutil/platform.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "fsutil/internal.h"

namespace vl::fsutil {

// Carries out file operations through POSIX calls and turns each reported errno into an Error
// naming the operation and the path. An atomic write can create a file exclusively, write, set its
// mode, sync and close it, then rename it and sync the directory; a File carries the descriptor
// between those steps. Locks use a File too, but end with Unlock.
bool isSep(char c) { return c == '/'; }

namespace {

Error sysErr(std::string_view op, const std::string& path, int code) {
  std::string msg = fmt::format("fsutil: {} {}: {}", op, path, tidy(std::strerror(code)));
  // Only these two codes get a cause that Is can match. ENOTDIR gets none, so a path below a plain
  // file does not count as missing.
  if (code == ENOENT) return Error::Wrapped(std::move(msg), ErrNotExist);
  if (code == EEXIST) return Error::Wrapped(std::move(msg), os::ErrExist);
  return Error(std::move(msg));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sysErr("open", path, errno);
  std::string out;
  struct stat st {};
  // The size is only a hint for the buffer; the loop below reads to the end, so a file that grows
  // meanwhile is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The code is saved first, since close may overwrite errno.
      int code = errno;
      ::close(fd);
      return sysErr("read", path, code);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& dir, uint32_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a directory is accepted as one.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysErr("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentOf(dir);
  // Parents come first: for "a/b", "a" is made before "b". The recursion ends at an empty parent
  // or at the root, which is its own parent.
  if (!parent.empty() && parent != dir) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int code = errno;
    // Someone else may have made it meanwhile; that is as good as making it.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysErr("mkdir", dir, code);
  }
  return {};
}

namespace os {

Result<File> CreateExclusive(const std::string& path) {
  int fd;
  do {
    // O_EXCL makes the check and the creation one step and refuses even a dangling link. The file
    // stays owner-only until Chmod widens it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sysErr("create", path, errno);
  return File{fd};
}

Error WriteAll(File f, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(f.h), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysErr("write", path, errno);
    // write may take less than asked: if 4 of 10 bytes go out, the next round sends the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error Chmod(File f, const std::string& path, uint32_t mode) {
  // Unlike the mode given to open, this one is not cut down by the umask.
  if (::fchmod(static_cast<int>(f.h), static_cast<mode_t>(mode)) != 0) {
    return sysErr("chmod", path, errno);
  }
  return {};
}

Error Sync(File f, const std::string& path) {
  if (::fsync(static_cast<int>(f.h)) != 0) return sysErr("sync", path, errno);
  return {};
}

Error Close(File& f, const std::string& path) {
  int fd = static_cast<int>(f.h);
  // Marked closed before the call, so a failed close cannot lead to a second one on a number the
  // system has already reused.
  f.h = -1;
  // Never retried: on Linux the descriptor is gone even when close reports EINTR.
  if (::close(fd) != 0) return sysErr("close", path, errno);
  return {};
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sysErr("remove", path, errno);
  return {};
}

Result<bool> Lexists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return sysErr("lstat", path, errno);
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return sysErr("opendir", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared before each call,
  // tells them apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return sysErr("readdir", dir, readErr);
  return names;
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return sysErr("rename", from + " " + to, errno);
  }
  return {};
}

Result<File> LockFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sysErr("open", path, errno);
  int r;
  do {
    // Blocks until the holder lets go; a signal that interrupts the wait starts it again.
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int code = errno;
    ::close(fd);
    return sysErr("lock", path, code);
  }
  return File{fd};
}

void Unlock(File& f) {
  if (!f.open()) return;
  ::close(static_cast<int>(f.h));  // the lock goes with the last descriptor
  f.h = -1;
}

void SyncDir(const std::string& dir) {
  // A rename changes the directory, not the file's data, so the directory needs its own fsync. An
  // empty dir is the current one, as Dir gives for a bare name.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace os

}  // namespace vl::fsutil
