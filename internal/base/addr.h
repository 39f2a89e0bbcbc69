// Network address text shared by the transport's users.
#pragma once

#include <string>
#include <string_view>

namespace vl {

// The host part of "host:port" or "[host]:port" (a view into address). Text that
// does not split that way (no port, a bare IPv6 address, stray brackets) is
// returned whole, so it still works as a key for one source.
std::string_view HostOfAddress(std::string_view address);

// The port a host listens on and a viewer dials when an address names none.
inline constexpr int DefaultPort = 7000;

// address with DefaultPort added when it has no port of its own: "host" and
// "192.0.2.1" get ":7000", "[2001:db8::1]" and a bare "2001:db8::1" become
// "[2001:db8::1]:7000". Anything else, the empty text included, is returned as
// it is, so the transport reports what is wrong with it.
std::string WithDefaultPort(std::string_view address);

}  // namespace vl
