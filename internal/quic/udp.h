// The platform layer under the QUIC endpoint: one UDP socket, a wake-up that other
// threads can trigger, and a wait with a sub-millisecond timeout. Everything that
// differs between operating systems sits behind these declarations; the endpoint
// above sees only addresses as bytes, batches of datagrams and wake-ups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct sockaddr;

namespace vl::quic::sys {

// A socket address of either family, stored as the system's bytes.
struct Addr {
  alignas(8) unsigned char raw[128] = {};
  uint32_t len = 0;

  sockaddr* sa() { return reinterpret_cast<sockaddr*>(raw); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(raw); }
  bool IsV6() const;
  bool operator==(const Addr& o) const;
};

// Whether two addresses name the same host, whatever their ports (an IPv4 address
// and its IPv4-mapped IPv6 form are one host).
bool SameHost(const Addr& a, const Addr& b);

// Parses "host:port" ("[v6]:port" for IPv6; an empty host means every interface when
// passive). Names are resolved; the first address wins.
Result<Addr> Resolve(std::string_view hostport, bool passive);
// "192.0.2.1:443" or "[2001:db8::1]:443"; an IPv4-mapped IPv6 address prints as IPv4.
std::string FormatAddr(const Addr& a);
// The same address as an IPv6 socket sees it (IPv4 becomes IPv4-mapped).
Addr ToV6(const Addr& a);

struct SocketOptions {
  // Kernel buffer sizes wanted for each direction (best effort).
  size_t buffer_bytes = 8u << 20;
  // Use only the plain one-datagram calls, as on platforms without batching.
  bool plain = false;
};

// One receive: the caller provides buf/cap; the socket fills len, from and seg.
// When the system coalesced several datagrams of one sender (seg > 0), buf holds
// them back to back, each seg bytes long except that the last may be shorter.
struct RecvSlot {
  uint8_t* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;
  size_t seg = 0;
  Addr from;
};

struct WaitResult {
  bool readable = false;
  bool writable = false;
  bool failed = false;  // the socket reported an error (e.g. ICMP port unreachable)
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // Bound to local; the wake-up is ready to use.
  static Result<std::unique_ptr<UdpSocket>> Open(const Addr& local, const SocketOptions& o);

  // Fixes the peer, so that the system reports unreachable ports as errors.
  virtual Error Connect(const Addr& peer) = 0;
  virtual Addr LocalAddr() const = 0;
  // How large each receive slot should be, and how many one Recv fills at most.
  virtual size_t SlotSize() const = 0;
  virtual size_t MaxSlots() const = 0;

  // Receives up to n datagrams without blocking. Returns how many arrived (0 when
  // none is waiting). ErrRefused when a connected peer's port is unreachable.
  virtual Result<size_t> Recv(RecvSlot* slots, size_t n) = 0;

  // Sends the datagrams laid out back to back in buf: every one seg bytes long,
  // except that the last may be shorter; total bytes in all. Returns how many
  // datagrams the system took (fewer when its buffer is full).
  virtual Result<size_t> Send(const Addr& to, const uint8_t* buf, size_t total, size_t seg) = 0;

  // Waits until a datagram can be read, (with want_write) one can be sent, Wake was
  // called, or timeout_ns passed (negative: no limit). Clears the wake-up.
  virtual WaitResult Wait(bool want_write, int64_t timeout_ns) = 0;

  // Makes the current or next Wait return. Safe from any thread.
  virtual void Wake() = 0;
};

// Asks the allocator to give the memory it holds free back to the system, where
// it can. Costs a walk over the heap: for after many objects were let go at once.
void ReleaseFreeMemory();

extern const Error ErrRefused;  // "quic: connection refused"

}  // namespace vl::quic::sys
