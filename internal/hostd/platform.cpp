// The portable part of the controller channel's platform layer; the rest is in
// platform_posix.cpp and platform_win.cpp.
#include "hostd/platform.h"

namespace vl::hostd {

Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  auto n = readFd(fd_, buf);
  if (!n) return n.error();
  if (*n == 0) return ErrEOF;
  return *n;
}

}  // namespace vl::hostd
