// The only file of the two trust-side modules that knows which operating system
// it runs on. POSIX first, then Windows (built with mingw-w64).
#include "fsutil/platform.h"

#include <algorithm>
#include <array>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace vl::fsutil {

const Error ErrNotExist = Error::Sentinel("fsutil: file does not exist");
namespace os {
const Error ErrExist = Error::Sentinel("fsutil: file already exists");
}

namespace {

// System messages start with a capital and may end with a full stop; error texts
// here are lower-case and carry no punctuation at the end.
std::string tidy(std::string msg) {
  while (!msg.empty() &&
         (msg.back() == '.' || msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) {
    msg.pop_back();
  }
  if (msg.size() >= 2 && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

bool isSep(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && isSep(path[end - 1])) end--;
  while (end > 0 && !isSep(path[end - 1])) end--;
  while (end > 1 && isSep(path[end - 1])) end--;
  return path.substr(0, end);
}

}  // namespace

std::string Dir(const std::string& path) { return parentOf(path); }

std::string Base(const std::string& path) {
  std::string dir = parentOf(path);
  std::string rest = path.substr(dir.size());
  size_t start = 0;
  while (start < rest.size() && isSep(rest[start])) start++;
  rest = rest.substr(start);
  while (rest.size() > 1 && isSep(rest.back())) rest.pop_back();
  return rest;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (isSep(dir.back())) return dir + name;
#ifdef _WIN32
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

#ifndef _WIN32
// ---------------------------------------------------------------- POSIX

namespace {

Error sysErr(std::string_view op, const std::string& path, int code) {
  std::string msg = fmt::format("fsutil: {} {}: {}", op, path, tidy(std::strerror(code)));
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
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysErr("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentOf(dir);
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
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error Chmod(File f, const std::string& path, uint32_t mode) {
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

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return sysErr("rename", from + " " + to, errno);
  }
  return {};
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace os

#else
// ---------------------------------------------------------------- Windows

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

Error sysErr(std::string_view op, const std::string& path, DWORD code) {
  std::string msg = fmt::format("fsutil: {} {}: {}", op, path,
                                tidy(std::system_category().message(static_cast<int>(code))));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::Wrapped(std::move(msg), ErrNotExist);
  }
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return Error::Wrapped(std::move(msg), os::ErrExist);
  }
  return Error(std::move(msg));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysErr("open", path, ::GetLastError());
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      DWORD code = ::GetLastError();
      ::CloseHandle(h);
      return sysErr("read", path, code);
    }
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  ::CloseHandle(h);
  return out;
}

Error MkdirAll(const std::string& dir, uint32_t mode) {
  if (dir.empty()) return {};
  DWORD attr = ::GetFileAttributesW(widen(dir).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return sysErr("mkdir", dir, ERROR_DIRECTORY);
  }
  std::string parent = parentOf(dir);
  // "C:" and "\\server\share" roots cannot be made; leave them to CreateDirectory.
  if (!parent.empty() && parent != dir && !(parent.size() == 2 && parent[1] == ':')) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (!::CreateDirectoryW(widen(dir).c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    attr = ::GetFileAttributesW(widen(dir).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return sysErr("mkdir", dir, code);
  }
  return {};
}

namespace os {

Result<File> CreateExclusive(const std::string& path) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysErr("create", path, ::GetLastError());
  return File{reinterpret_cast<intptr_t>(h)};
}

Error WriteAll(File f, const std::string& path, std::string_view data) {
  HANDLE h = reinterpret_cast<HANDLE>(f.h);
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) {
      return sysErr("write", path, ::GetLastError());
    }
    data.remove_prefix(n);
  }
  return {};
}

// Windows keeps no owner/group/other bits; the state directory's inherited access
// list is what protects the files.
Error Chmod(File, const std::string&, uint32_t) { return {}; }

Error Sync(File f, const std::string& path) {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(f.h))) {
    return sysErr("sync", path, ::GetLastError());
  }
  return {};
}

Error Close(File& f, const std::string& path) {
  HANDLE h = reinterpret_cast<HANDLE>(f.h);
  f.h = -1;
  if (!::CloseHandle(h)) return sysErr("close", path, ::GetLastError());
  return {};
}

Error Remove(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) return sysErr("remove", path, ::GetLastError());
  return {};
}

Result<bool> Lexists(const std::string& path) {
  if (::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  return sysErr("stat", path, code);
}

Error Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return sysErr("rename", from + " " + to, ::GetLastError());
  }
  return {};
}

// MOVEFILE_WRITE_THROUGH already waits until the move is on disk.
void SyncDir(const std::string&) {}

}  // namespace os
#endif

}  // namespace vl::fsutil
