// The Windows side (mingw-w64) of the file helpers' platform layer.
#include "fsutil/platform.h"

#include <algorithm>
#include <array>
#include <system_error>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fmt/core.h>

#include "fsutil/internal.h"

namespace vl::fsutil {

// Carries out the same file operations through the wide-character Windows calls, converting UTF-8
// paths on the way in and listed names on the way out. Failures pass their system code to sysErr,
// which adds the operation and the path and marks missing and already existing files for Is. Open
// handles travel in a File as integers; INVALID_HANDLE_VALUE is -1, the same value File uses for
// closed.
bool isSep(char c) { return c == '/' || c == '\\'; }

namespace {

std::wstring widen(const std::string& s) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text never reaches it.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminator because the length passed is -1: "abc" gives 4, and the
  // string is cut back to 3 below. A count of 0 is a failed conversion, 1 an empty name.
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

Error sysErr(std::string_view op, const std::string& path, DWORD code) {
  std::string msg = fmt::format("fsutil: {} {}: {}", op, path,
                                tidy(std::system_category().message(static_cast<int>(code))));
  // A missing parent has its own code here, and both count as not existing.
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
  // Deletion is shared as well, because a reader that does not share it makes a replacement of the
  // file fail with a sharing violation.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysErr("open", path, ::GetLastError());
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    DWORD n = 0;
    // The leading :: picks the system call over this namespace's own ReadFile. Success with zero
    // bytes is the end of the file.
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

// The mode is only handed down the recursion; the directories made take their access list from
// their parent.
Error MkdirAll(const std::string& dir, uint32_t mode) {
  if (dir.empty()) return {};
  DWORD attr = ::GetFileAttributesW(widen(dir).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return sysErr("mkdir", dir, ERROR_DIRECTORY);
  }
  // For "C:\data\x" the parents are "C:\data" and then "C:", where the recursion stops.
  std::string parent = parentOf(dir);
  // "C:" and "\\server\share" roots cannot be made; leave them to CreateDirectory.
  if (!parent.empty() && parent != dir && !(parent.size() == 2 && parent[1] == ':')) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (!::CreateDirectoryW(widen(dir).c_str(), nullptr)) {
    // Read before the attributes are asked for again, which could replace the code. If another
    // process made the directory in between, that counts as success.
    DWORD code = ::GetLastError();
    attr = ::GetFileAttributesW(widen(dir).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return sysErr("mkdir", dir, code);
  }
  return {};
}

namespace os {

Result<File> CreateExclusive(const std::string& path) {
  // CREATE_NEW fails when the name is taken, which sysErr reports as ErrExist. Writing is not
  // shared, so nobody else can open the file for writing while this handle is open.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysErr("create", path, ::GetLastError());
  return File{reinterpret_cast<intptr_t>(h)};
}

Result<File> LockFile(const std::string& path) {
  // Reading and writing are shared so that a second taker can open the file and then wait for the
  // lock, rather than fail at the open. OPEN_ALWAYS sets a last-error code even on success when
  // the file exists, so only the handle decides.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysErr("open", path, ::GetLastError());
  // The whole range there can be, so every taker asks for the same bytes.
  OVERLAPPED at{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the present holder lets go.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return sysErr("lock", path, code);
  }
  return File{reinterpret_cast<intptr_t>(h)};
}

void Unlock(File& f) {
  if (!f.open()) return;
  HANDLE h = reinterpret_cast<HANDLE>(f.h);
  // Must name the same range as LockFile did. Unlocking before the close matters, because Windows
  // may take a while to release locks left to a closing handle.
  OVERLAPPED at{};
  (void)::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
  ::CloseHandle(h);
  f.h = -1;
}

Error WriteAll(File f, const std::string& path, std::string_view data) {
  HANDLE h = reinterpret_cast<HANDLE>(f.h);
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so long data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // at least three calls.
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
  // Needs a handle opened for writing, as CreateExclusive gives.
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(f.h))) {
    return sysErr("sync", path, ::GetLastError());
  }
  return {};
}

Error Close(File& f, const std::string& path) {
  HANDLE h = reinterpret_cast<HANDLE>(f.h);
  // Cleared first, so that f counts as closed even when CloseHandle fails.
  f.h = -1;
  if (!::CloseHandle(h)) return sysErr("close", path, ::GetLastError());
  return {};
}

Error Remove(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) return sysErr("remove", path, ::GetLastError());
  return {};
}

Result<bool> Lexists(const std::string& path) {
  // The attributes are those of a link itself, so a dangling one still counts as existing.
  if (::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD code = ::GetLastError();
  // A missing parent also answers false, since nothing can exist below it.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  return sysErr("stat", path, code);
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(widen(Join(dir.empty() ? "." : dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return sysErr("list", dir, ::GetLastError());
  std::vector<std::string> names;
  // FindFirstFileW has already filled in the first entry, so it is handled before the next one is
  // asked for.
  do {
    std::string n = narrow(fd.cFileName);
    if (n != "." && n != "..") names.push_back(std::move(n));
  } while (::FindNextFileW(h, &fd));
  // FindNextFileW fails both at the end and on a real error; the code, taken before FindClose can
  // change it, tells which.
  DWORD code = ::GetLastError();
  ::FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return sysErr("list", dir, code);
  return names;
}

Error Rename(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target would be refused. MOVEFILE_COPY_ALLOWED
  // is left out, so a move to another volume fails instead of turning into a copy that could be
  // seen half done. There is one attempt here; repeating it after a sharing violation is up to the
  // caller.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return sysErr("rename", from + " " + to, ::GetLastError());
  }
  return {};
}

// MOVEFILE_WRITE_THROUGH already waits until the move is on disk.
void SyncDir(const std::string&) {}

}  // namespace os
}  // namespace vl::fsutil
