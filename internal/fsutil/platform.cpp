// The portable part of the platform layer of the file helpers: its errors and the
// path text helpers. platform_posix.cpp and platform_win.cpp hold the rest.
#include "fsutil/platform.h"

#include "base/sys.h"
#include "fsutil/internal.h"

namespace vl::fsutil {

// Holds the error sentinels that both platforms wrap system failures in, and path helpers that
// work on text alone and never touch the disk. Dir, Base and the parent-first recursion of
// MkdirAll all rest on parentOf, so a change there moves all of them.
const Error ErrNotExist = Error::Sentinel("fsutil: file does not exist");
namespace os {
const Error ErrExist = Error::Sentinel("fsutil: file already exists");
}

std::string tidy(std::string msg) {
  while (!msg.empty() &&
         (msg.back() == '.' || msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) {
    msg.pop_back();
  }
  // "No such file" becomes "no such file", but a first word in capitals, such as "RPC failed",
  // stays as it is.
  if (msg.size() >= 2 && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

std::string parentOf(const std::string& path) {
  // For "a//b/" end goes 5, 4, 3, 1, leaving "a"; the end > 1 limits keep the root of "/c.json".
  size_t end = path.size();
  while (end > 1 && isSep(path[end - 1])) end--;
  while (end > 0 && !isSep(path[end - 1])) end--;
  while (end > 1 && isSep(path[end - 1])) end--;
  return path.substr(0, end);
}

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
  return dir + sys::PathSeparator() + name;
}

}  // namespace vl::fsutil
