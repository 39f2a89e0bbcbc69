/*
 * Works on address text alone, with no lookup and no error result. Both functions decide by the
 * place and number of brackets and colons, and hand back the input as it is when its shape is
 * unclear.
 */
#include "base/addr.h"

#include <algorithm>

namespace vl {

std::string_view HostOfAddress(std::string_view address) {
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    // The colon must follow the bracket directly, so "[::1]" and "[::1]x:80" both come back whole.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return address;
    }
    // In "[::1]:0" close is 4, so the host is the 3 characters from 1 and the port starts at 6.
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
  // The split was at the last colon, so another one here means a bare IPv6 address such as "::1".
  if (host.find_first_of(":[]") != std::string_view::npos) return address;
  if (address.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return address;
  return host;
}

std::string WithDefaultPort(std::string_view address) {
  std::string out(address);
  if (address.empty()) return out;
  const std::string port = std::to_string(DefaultPort);
  if (address.starts_with('[')) {
    // Only a well-formed "[host]" lacks just the port.
    const size_t close = address.find(']');
    // A missing bracket gives npos, which cannot equal size() - 1 because the text is not empty;
    // close < 2 refuses "[]".
    if (close != address.size() - 1 || close < 2 ||
        address.substr(1, close - 1).find_first_of("[]") != std::string_view::npos) {
      return out;
    }
    return out.append(":").append(port);
  }
  if (address.find_first_of("[]") != std::string_view::npos) return out;
  const size_t colons = static_cast<size_t>(std::count(address.begin(), address.end(), ':'));
  if (colons == 0) return out.append(":").append(port);
  // Two colons or more cannot be host and port: a bare IPv6 address.
  if (colons >= 2) return std::string("[").append(address).append("]:").append(port);
  return out;
}

}  // namespace vl
