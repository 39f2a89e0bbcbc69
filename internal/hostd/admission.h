// Which new viewers the host's listener turns away before any handshake work.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "quic/quic.h"
#include "trust/trust.h"

namespace vl::hostd {

// How many handshakes a locked-out source host still gets at once, and how often
// it gets one more.
inline constexpr int LockedPassBurst = 5;
inline constexpr Duration LockedPassEvery = std::chrono::seconds(1);

// The listener's first word on a new client, from its address alone (it runs on
// the transport's I/O thread, so it only looks things up). Refusals are normally
// given after the handshake, with the close code and reason the viewer is told.
// A source host the policy has locked out is the exception: every connection of
// it is refused anyway unless it comes from a paired device, so once it has used
// LockedPassBurst handshakes (one more each LockedPassEvery) it is turned away at
// once, at a small fraction of a handshake's cost. Which device dials is known only
// from its handshake, so the passes keep the lockout's exemption for paired devices
// open: a person's few dials from that machine go ahead, and learn why they are
// refused or get in; only a flood runs out of them.
class preAdmission {
 public:
  preAdmission(std::shared_ptr<trust::Policy> policy, TimeSource& time)
      : policy_(std::move(policy)), time_(time) {}

  // address: "host:port"; validated: the client has shown that it receives at that
  // address (quic::TlsConfig::admit). A pass is spent only on a validated client, so
  // Initials sent with a locked-out host's address by someone else cannot use up
  // the passes its paired devices need: an unvalidated one is asked to prove its
  // address first.
  quic::Admission admit(std::string_view address, bool validated);

 private:
  const std::shared_ptr<trust::Policy> policy_;
  TimeSource& time_;
  std::mutex mu_;
  // Locked-out source hosts and when all their passes are back: each pass used puts
  // that LockedPassEvery later, and a host may use one while it is at most
  // LockedPassBurst - 1 of them ahead of now.
  std::unordered_map<std::string, TimePoint> full_;  // guarded by mu_
};

}  // namespace vl::hostd
