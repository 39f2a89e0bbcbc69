#include "hostd/admission.h"

#include "base/addr.h"

namespace vl::hostd {

bool preAdmission::admit(std::string_view address) {
  if (!policy_->LockedOut(address)) return true;
  const TimePoint now = time_.Now();
  std::string host(HostOfAddress(address));
  std::lock_guard lk(mu_);
  auto it = passed_.find(host);
  if (it != passed_.end() && now - it->second < LockedPassEvery) return false;
  if (it == passed_.end() && passed_.size() >= trust::Policy::MaxSources) {
    // Hosts whose pass has run out are remembered for nothing.
    std::erase_if(passed_, [&](const auto& e) { return now - e.second >= LockedPassEvery; });
    if (passed_.size() >= trust::Policy::MaxSources) passed_.clear();
  }
  passed_[std::move(host)] = now;
  return true;
}

}  // namespace vl::hostd
