// Windows side of the platform layer.
#include <windows.h>
// _get_osfhandle
#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include "base/format.h"
#include "base/sys.h"

namespace vl::sys {

namespace {

// The first call measures and the second converts. Because n is explicit, no terminator is needed
// in s or counted in len; a conversion that fails or has nothing to convert gives an empty string.
std::string narrow(const wchar_t* s, int n) {
  int len = ::WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), len, nullptr, nullptr);
  return out;
}

// Works in the same two passes as narrow; the size is passed along, so s need not end in a null.
std::wstring widen(std::string_view s) {
  int len = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(len > 0 ? len : 0), L'\0');
  if (len > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
  }
  return out;
}

}  // namespace

std::string GetEnv(const char* name) {
  const std::wstring w = widen(name);
  // Without a buffer the call returns the size including the terminator, and with one the length
  // excluding it: for a value of abc, n is 4 and then 3. A variable set to nothing ends with n at
  // 0, which narrow turns into an empty string.
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  return narrow(buf.data(), static_cast<int>(n));
}

char PathSeparator() { return '\\'; }

Result<std::string> UserConfigDir() {
  std::string dir = GetEnv("AppData");
  // GetEnv returns an empty string both for an unset variable and for an empty one, so both fail
  // here.
  if (dir.empty()) return Error("%AppData% is not defined");
  return dir;
}

std::string LocalAppDataDir() { return GetEnv("LOCALAPPDATA"); }

Result<std::string> MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error(ec.message());
  std::random_device rd;
  // CreateDirectoryW refuses a name that exists, so testing and creating are one step. Only a
  // taken name is worth another random number; a different error, such as a missing parent, would
  // recur and ends the loop at once.
  for (int attempt = 0; attempt < 100; attempt++) {
    const std::string name = std::string(prefix) + std::to_string(rd() % 1000000000u);
    const std::filesystem::path p = base / name;
    if (::CreateDirectoryW(p.wstring().c_str(), nullptr)) return p.string();
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      return Errorf("mkdirtemp {}: system error {}", p.string(), ::GetLastError());
    }
  }
  return Errorf("mkdirtemp {}: no free name", (base / std::string(prefix)).string());
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Errorf("remove {}: {}", path, ec.message());
  return Error();
}

Result<std::string> HostName() {
  wchar_t buf[256] = {};
  // On entry n is the room in wide characters, on return the length of the name without its
  // terminator, which is the count narrow expects.
  DWORD n = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return Errorf("hostname: system error {}", ::GetLastError());
  }
  return narrow(buf, static_cast<int>(n));
}

Error LowerThreadPriority() {
  // GetCurrentThread returns a pseudo handle that stands for the calling thread and needs no
  // closing.
  if (!::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL)) {
    return Errorf("thread priority: system error {}", ::GetLastError());
  }
  return Error();
}

LocalTime Local(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long micro = static_cast<long>(us % 1000000);
  // Keeps micro within 0 to 999999 for times before 1970: -1500000 µs splits into secs -1 and
  // micro -500000, which becomes secs -2 and micro 500000.
  if (micro < 0) micro += 1000000, --secs;
  std::tm tm{};
  ::localtime_s(&tm, &secs);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          static_cast<int>(micro)};
}

Error FdWriter::Write(std::span<const uint8_t> data) {
  // The C runtime's descriptor, whichever it is (the standard ones, or a pipe's).
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (h == INVALID_HANDLE_VALUE) return Errorf("write: descriptor {} is not open", fd_);
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, and a size of exactly 4 GiB would be cut to 0. Pieces of at
    // most 1 GiB fit, and the loop carries on with what is left.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), want, &n, nullptr)) {
      return Errorf("write: system error {}", ::GetLastError());
    }
    data = data.subspan(n);
  }
  return Error();
}

std::shared_ptr<Writer> Stderr() {
  // One writer serves all callers; the static is initialised once even if several threads arrive
  // together.
  static auto w = std::make_shared<FdWriter>(2);
  return w;
}

std::shared_ptr<Writer> Stdout() {
  static auto w = std::make_shared<FdWriter>(1);
  return w;
}

}  // namespace vl::sys
