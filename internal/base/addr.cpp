#include "base/addr.h"

namespace vl {

std::string_view HostOfAddress(std::string_view address) {
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return address;
    }
    std::string_view host = address.substr(1, close - 1);
    std::string_view port = address.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos) {
      return address;
    }
    return host;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return address;
  std::string_view host = address.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return address;
  if (address.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return address;
  return host;
}

}  // namespace vl
