// POSIX side of the platform layer.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

#include "base/sys.h"

namespace vl::sys {

// A std::string cannot be made from getenv's null, so an unset variable reads as empty, just like
// one set to nothing.
std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

char PathSeparator() { return '/'; }

Result<std::string> UserConfigDir() {
  std::string dir = GetEnv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // A relative path would shift with the working directory, so it fails here instead of falling
    // back to HOME.
    if (dir[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = GetEnv("HOME");
  if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

// Only Windows has the folder; a set variable still wins, so that a state
// directory chosen that way is found the same on every system.
std::string LocalAppDataDir() { return GetEnv("LOCALAPPDATA"); }

Result<std::string> MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error(ec.message());
  // mkdtemp needs the six trailing X characters and overwrites them in place, so tmpl holds the
  // finished name afterwards.
  std::string tmpl = (base / std::string(prefix)).string() + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Errorf("mkdirtemp {}: {}", tmpl, std::strerror(errno));
  }
  return tmpl;
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Errorf("remove {}: {}", path, ec.message());
  return Error();
}

Result<std::string> HostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so even a name cut to fit ends in a null.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Errorf("hostname: {}", std::strerror(errno));
  return std::string(buf);
}

Error LowerThreadPriority() {
  // On Linux a thread id names one thread for the priority calls, and a raised nice
  // value needs no privilege.
  const id_t tid = static_cast<id_t>(::gettid());
  // -1 is also a valid nice value; only errno, cleared beforehand, tells it from a failure.
  errno = 0;
  const int cur = ::getpriority(PRIO_PROCESS, tid);
  if (cur == -1 && errno != 0) return Errorf("thread priority: {}", std::strerror(errno));
  // 19 is the weakest nice value: 0 becomes 5, but 17 becomes 19 and not 22.
  if (::setpriority(PRIO_PROCESS, tid, std::min(cur + 5, 19)) != 0) {
    return Errorf("thread priority: {}", std::strerror(errno));
  }
  return Error();
}

LocalTime Local(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long micro = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 µs gives
  // secs 0 and micro -1, corrected here to secs -1 and micro 999999.
  if (micro < 0) micro += 1000000, --secs;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          static_cast<int>(micro)};
}

Error FdWriter::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so data is unchanged and the same write is
      // repeated.
      if (errno == EINTR) continue;
      return Errorf("write: {}", std::strerror(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

std::shared_ptr<Writer> Stderr() {
  // Made on the first call and shared by later ones; destroying an FdWriter does not close its
  // descriptor.
  static auto w = std::make_shared<FdWriter>(2);
  return w;
}

std::shared_ptr<Writer> Stdout() {
  static auto w = std::make_shared<FdWriter>(1);
  return w;
}

}  // namespace vl::sys
