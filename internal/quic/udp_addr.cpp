// Socket addresses for the QUIC platform layer: parsing, printing and comparing,
// the same on every system once its headers are in (udp_sys.h).
#include <algorithm>
#include <cstring>

#include "quic/udp.h"
#include "quic/udp_sys.h"

namespace vl::quic::sys {

// Turns text into socket addresses and back, and compares them, keeping IPv4 and IPv6 in one byte
// buffer whose sa_family field tells how to read it. Resolve fills an Addr from getaddrinfo,
// FormatAddr prints one, and ToV6 rewrites IPv4 as IPv4-mapped IPv6 so that SameHost can compare
// the two families. A len of 0 marks an empty address, which is tested for before the family is
// read.
const Error ErrRefused = Error::Sentinel("quic: connection refused");

namespace {

// These casts check nothing: the caller must have settled the family first.
const sockaddr_in6* AsV6(const Addr& a) { return reinterpret_cast<const sockaddr_in6*>(a.raw); }
const sockaddr_in* AsV4(const Addr& a) { return reinterpret_cast<const sockaddr_in*>(a.raw); }

}  // namespace

bool Addr::IsV6() const { return len > 0 && sa()->sa_family == AF_INET6; }

// Compares field by field, as the raw bytes also hold padding and flow data that do not name the
// endpoint. Unlike SameHost, it counts the port and keeps an IPv4 address apart from its mapped
// form.
bool Addr::operator==(const Addr& o) const {
  if (len != o.len || len == 0) return len == o.len;
  if (sa()->sa_family != o.sa()->sa_family) return false;
  if (sa()->sa_family == AF_INET) {
    const sockaddr_in *a = AsV4(*this), *b = AsV4(o);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  const sockaddr_in6 *a = AsV6(*this), *b = AsV6(o);
  // The scope tells apart equal link-local addresses on different interfaces.
  return a->sin6_port == b->sin6_port &&
         std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 &&
         a->sin6_scope_id == b->sin6_scope_id;
}

bool SameHost(const Addr& a, const Addr& b) {
  if (a.len == 0 || b.len == 0) return a.len == b.len;
  Addr x = ToV6(a), y = ToV6(b);
  const sockaddr_in6 *p = AsV6(x), *q = AsV6(y);
  return std::memcmp(&p->sin6_addr, &q->sin6_addr, sizeof p->sin6_addr) == 0 &&
         p->sin6_scope_id == q->sin6_scope_id;
}

Result<Addr> Resolve(std::string_view hostport, bool passive) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("quic: address {}: missing port", hostport);
  }
  std::string host(hostport.substr(0, colon));
  std::string port(hostport.substr(colon + 1));
  // "[::1]:443" splits at its last colon into "[::1]" and "443", and the brackets come off here.
  // "::1:443" leaves the host "::1", whose bare colons are refused below because the port would be
  // ambiguous.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Errorf("quic: address {}: too many colons", hostport);
  }
  if (port.empty()) return Errorf("quic: address {}: missing port", hostport);
  initSockets();
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // AI_NUMERICSERV accepts only port numbers, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  hints.ai_family = AF_UNSPEC;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in where the system has it.
    hints.ai_family = AF_INET6;
  }
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // A system without IPv6 fails the first lookup, so the IPv4 wildcard or loopback is tried.
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return Errorf("quic: address {}: {}", hostport, gai_strerror(rc));
  Addr a;
  // Prefer IPv4 for names that resolve to both: loopback names commonly do, and a
  // host that listens on IPv4 only is the usual case.
  const addrinfo* pick = res;
  if (!host.empty()) {
    for (const addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    }
  }
  std::memcpy(a.raw, pick->ai_addr, std::min<size_t>(pick->ai_addrlen, sizeof a.raw));
  a.len = static_cast<uint32_t>(pick->ai_addrlen);
  ::freeaddrinfo(res);
  return a;
}

std::string FormatAddr(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.len == 0) return "";
  if (a.sa()->sa_family == AF_INET) {
    const sockaddr_in* s = AsV4(a);
    ::inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(s->sin_port));
  }
  const sockaddr_in6* s = AsV6(a);
  if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
    ::inet_ntop(AF_INET, &s->sin6_addr.s6_addr[12], buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(s->sin6_port));
  }
  ::inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(s->sin6_port));
}

Addr ToV6(const Addr& a) {
  if (a.len == 0 || a.sa()->sa_family == AF_INET6) return a;
  const sockaddr_in* s = AsV4(a);
  Addr out;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = s->sin_port;
  v6.sin6_addr.s6_addr[10] = 0xff;
  v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6.sin6_addr.s6_addr[12], &s->sin_addr, 4);
  std::memcpy(out.raw, &v6, sizeof v6);
  out.len = sizeof v6;
  return out;
}

}  // namespace vl::quic::sys
