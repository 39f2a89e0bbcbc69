// Test seams of the QUIC transport, for tests, fuzz targets and benchmarks only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quic/quic.h"

namespace vl::quic {

namespace detail {
class Core;
}

// From now on c's endpoint neither sends nor receives, as if its machine had
// vanished from the network.
void VanishForTesting(Conn& c);

// The server side of the transport without a socket or an I/O thread: datagrams
// go in on the caller's thread, one turn of the endpoint runs at once, and what it
// would have sent comes back. For fuzzing and for tests that speak packets. Not
// for use from several threads at once.
class ServerHarness {
 public:
  static Result<std::unique_ptr<ServerHarness>> Open(const TlsConfig& tls,
                                                     const Options& opts = {});
  ~ServerHarness();

  // Feeds one datagram from the client address from ("host:port") and returns the
  // datagrams the endpoint sent in answer.
  std::vector<std::vector<uint8_t>> Feed(std::span<const uint8_t> datagram,
                                         std::string_view from = "127.0.0.1:50000");
  // Moves the endpoint's clock forward by d and runs one turn without a datagram
  // (timers fire, ended connections are let go of).
  void Advance(Duration d);
  // Connections the endpoint holds, in any state.
  size_t Connections();
  // Lets go of every connection at once, without a word to the peers.
  void DropAll();

 private:
  explicit ServerHarness(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace vl::quic
