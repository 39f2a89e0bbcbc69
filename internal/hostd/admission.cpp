/*
 * Meters handshakes for locked-out hosts: other addresses are accepted without touching the table,
 * unvalidated clients are sent to validate, and validated ones draw on their host's passes under
 * the mutex.
 */
#include "hostd/admission.h"

#include <algorithm>

#include "base/addr.h"

namespace vl::hostd {

quic::Admission preAdmission::admit(std::string_view address, bool validated) {
  if (!policy_->LockedOut(address)) return quic::Admission::Accept;
  if (!validated) return quic::Admission::Validate;
  const TimePoint now = time_.Now();
  std::string host(HostOfAddress(address));
  std::lock_guard lk(mu_);
  auto it = full_.find(host);
  if (it == full_.end()) {
    if (full_.size() >= trust::Policy::MaxSources) {
      // Hosts with every pass back are the same as hosts never seen.
      std::erase_if(full_, [&](const auto& e) { return e.second <= now; });
      if (full_.size() >= trust::Policy::MaxSources) full_.clear();
    }
    it = full_.emplace(std::move(host), now).first;
  }
  const TimePoint from = std::max(it->second, now);
  // Five dials at one instant find leads of 0 to 4 s and pass; a sixth finds 5 s and is refused,
  // leaving the entry unchanged.
  if (from - now > (LockedPassBurst - 1) * LockedPassEvery) return quic::Admission::Refuse;
  it->second = from + LockedPassEvery;
  return quic::Admission::Accept;
}

}  // namespace vl::hostd
