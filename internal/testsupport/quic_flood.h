// A flood of QUIC handshakes that never finish, for benchmarks: client Initials
// with a real ClientHello, each with a connection id of its own, never followed up.
// Cheap to send, so that what a measurement sees is the listener's cost.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quic/udp.h"

namespace vl::testsupport {

class InitialFlood {
 public:
  // Sockets on `sources` loopback addresses: 127.0.0.1 for one, else 127.0.1.1 and on.
  static Result<InitialFlood> Open(std::string_view to, int sources);
  // Sends count Initials at rate per second, from the sources in turn; blocks
  // until the last is sent. Later calls go on with new connection ids.
  void Send(int count, int rate);

 private:
  quic::sys::Addr to_;
  std::vector<std::unique_ptr<quic::sys::UdpSocket>> socks_;
  uint64_t serial_ = 0;
};

}  // namespace vl::testsupport
