// On Windows the host shares the monitor the -display text names.
#include "realbackend.h"

namespace vl::hostcli {

Result<hostd::Backend> openReal(std::string_view display, bool layered) {
  auto d = openRealDesktop(display, layered);
  if (!d) return d.error();
  return backendOf(std::move(*d));
}

}  // namespace vl::hostcli
