// A QUIC client's first flight made by hand, for tests and fuzz targets that speak
// to the server side of the transport without a client stack: a real ClientHello
// (from GnuTLS, with or without the transport-parameters extension), the transport
// parameters themselves, frames, and Initial packet protection with the keys every
// QUIC v1 endpoint derives from the client's first destination connection id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vl::testsupport {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t QuicV1 = 1;

// A QUIC variable-length integer appended to out.
void PutVarint(Bytes& out, uint64_t v);

// Transport parameters as a client sends them: the source connection id it chose
// and the windows and stream counts a client commonly offers.
Bytes ClientTransportParams(std::span<const uint8_t> scid);

struct ClientHelloSpec {
  std::vector<std::string> alpn = {"vorla/1"};
  // The transport-parameters extension's body; none means the extension is left out.
  std::optional<Bytes> transport_params;
};

// A TLS 1.3 ClientHello handshake message (with its four-byte header) as GnuTLS
// writes it for QUIC. A failure stops the process: no test can go on without it.
Bytes ClientHello(const ClientHelloSpec& spec);

// A CRYPTO frame carrying data at offset off.
Bytes CryptoFrame(uint64_t off, std::span<const uint8_t> data);

struct InitialSpec {
  uint32_t version = QuicV1;
  Bytes dcid;  // also the seed of the Initial keys
  Bytes scid;
  Bytes token;
  uint64_t pn = 0;
  Bytes frames;
  // Padded with PADDING frames up to this datagram size (a client's Initial must
  // be at least 1200 bytes).
  size_t pad_to = 1200;
};

// The protected client Initial packet.
Bytes ProtectClientInitial(const InitialSpec& spec);

// What a server's Initial packet carries once its protection is removed.
struct OpenedInitial {
  Bytes dcid, scid;
  uint64_t pn = 0;
  Bytes frames;
  size_t size = 0;  // bytes of the datagram this packet took
};

// Removes the protection of the server Initial at the start of datagram, with keys
// from the client's first destination connection id. Fails on anything else.
Result<OpenedInitial> OpenServerInitial(std::span<const uint8_t> datagram,
                                        std::span<const uint8_t> client_dcid);

// What a server's Retry packet carries: the connection id to send to next and the
// token to bring along. Its integrity tag is not checked (the client stack does).
struct RetryPacket {
  Bytes dcid, scid, token;
};
Result<RetryPacket> ParseRetry(std::span<const uint8_t> datagram);

// The transport error code of the first CONNECTION_CLOSE frame in frames, if any.
std::optional<uint64_t> ConnectionCloseCode(std::span<const uint8_t> frames);

}  // namespace vl::testsupport
