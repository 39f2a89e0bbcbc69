// Network address text shared by the transport's users.
#pragma once

#include <string_view>

namespace vl {

// The host part of "host:port" or "[host]:port" (a view into address). Text that
// does not split that way (no port, a bare IPv6 address, stray brackets) is
// returned whole, so it still works as a key for one source.
std::string_view HostOfAddress(std::string_view address);

}  // namespace vl
