// How connections end: the host's close codes and reasons, what version 2 adds to
// a refusal's reason, and the sentences a viewer shows a person for each end (the
// transport's own words are kept for logs).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quic/quic.h"

namespace vl::remote {

// Application close codes of the host.
inline constexpr uint64_t CloseEnded = 0;      // "session ended", "host stopped", ...
inline constexpr uint64_t CloseUntrusted = 1;  // "refused": nothing usable offered
inline constexpr uint64_t CloseBadCode = 2;    // "refused": a wrong code or password
inline constexpr uint64_t CloseReplaced = 3;   // "replaced by a new viewer"
inline constexpr uint64_t CloseLocked = 4;     // "refused": the source is locked out
inline constexpr uint64_t CloseRevoked = 5;    // "removed from the paired devices"
inline constexpr uint64_t CloseGateFull = 6;   // "too many connections waiting"
inline constexpr uint64_t CloseStrict = 7;     // "host requires verification"

// The reason of a refusal's close. Versions 0 and 1: "refused". Version 2 adds how
// long the source stays locked out when it is (lockedFor above zero), in whole
// seconds rounded up: "refused; retry-after=57".
std::string RefusalReason(int version, std::chrono::nanoseconds lockedFor);
// The retry-after field of a refusal's reason; none when it has none.
std::optional<std::chrono::seconds> RetryAfter(std::string_view reason);

// What a viewer knows about the end of a dial or a session.
struct EndFacts {
  quic::CloseCause cause;    // the connection's end; kind None when the dial failed
  Error err;                 // what the dial or the session returned
  bool connected = false;    // the dial went through
  int version = 0;           // the negotiated protocol version (0 when unknown)
  bool offeredCode = false;  // the hello carried a pairing code
};

struct Ending {
  std::string sentence;  // plain words, for a window's title and a verdict
  std::string detail;    // the transport's own account, for logs
  std::optional<std::chrono::seconds> lockedFor;  // version 2: the lockout's rest
  // Whether a viewer that dials again by itself after an end should after this one.
  // Not when another viewer took the session over: two such viewers would take it
  // from each other in turn for as long as both run. Nor when this viewer was
  // removed from the paired devices, which no later dial mends.
  bool redial = true;
  bool replaced = false;  // another viewer took the session over
};

// The sentence for an end. A close the host made becomes what it means for the
// person ("wrong pairing code"); the transport's ends become plain words ("the
// host stopped answering").
Ending Describe(const EndFacts& f);

}  // namespace vl::remote
