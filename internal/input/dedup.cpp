/*
 * Remembers a status per device and operation id, with a map for lookup and a ring of keys for
 * evicting the oldest.
 */
#include "input/dedup.h"

#include <functional>

namespace vl::input {

size_t Dedup::KeyHash::operator()(const KeyView& k) const {
  size_t h = std::hash<std::string_view>{}(k.device);
  // Mix in the op id (boost-style combine); op ids are small consecutive numbers.
  return h ^ (std::hash<uint64_t>{}(k.op) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// At least one slot, since Put takes n_ modulo the ring size.
Dedup::Dedup(size_t capacity) : ring_(capacity < 1 ? 1 : capacity) {
  m_.reserve(ring_.size());
}

std::optional<uint8_t> Dedup::Get(std::string_view device, uint64_t opID) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(KeyView{device, opID});
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void Dedup::Put(std::string_view device, uint64_t opID, uint8_t status) {
  std::lock_guard lk(mu_);
  auto it = m_.find(KeyView{device, opID});
  if (it != m_.end()) {
    // An update keeps the key's ring slot, so it is evicted no later.
    it->second = status;
    return;
  }
  Key& slot = ring_[n_ % ring_.size()];
  // With capacity 3, the fourth key reuses slot 0, whose old key must leave the map before it is
  // overwritten.
  if (n_ >= ring_.size()) m_.erase(slot);
  slot = Key{std::string(device), opID};
  ++n_;
  m_.emplace(slot, status);
}

size_t Dedup::Len() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

}  // namespace vl::input
