// The host's record of recently answered operations, so that an input or text the
// viewer sends again (after a lost receipt or a reconnect) is answered with the
// status it got the first time instead of being applied twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vl::input {

// Remembers the receipt status of the last Capacity distinct operations, host-wide.
//
// An operation is identified by the device that sent it (the viewer certificate's
// fingerprint) together with its op id. Op ids are only unique per viewer: every
// viewer numbers its own from 1, so keyed by op id alone a second device's inputs
// would be answered "applied" from the first device's record without ever being
// applied. A device that reconnects keeps its fingerprint, so its repeats are still
// answered from the record.
//
// Safe for use from many tasks; Get and Put each take the lock once. A Get followed
// by a Put is not atomic: two tasks may both miss and both apply (each viewer has one
// reader task, so only a viewer racing itself on two connections could see this).
class Dedup {
 public:
  static constexpr size_t DefaultCapacity = 1024;

  // capacity below 1 counts as 1.
  explicit Dedup(size_t capacity = DefaultCapacity);

  // The recorded status of (device, opID), if it is still remembered.
  std::optional<uint8_t> Get(std::string_view device, uint64_t opID) const;

  // Records status for (device, opID). A new key takes the slot of the oldest one
  // once Capacity keys are held; a key already held only gets its status replaced
  // and keeps its age.
  void Put(std::string_view device, uint64_t opID, uint8_t status);

  // How many keys are remembered now (at most the capacity).
  size_t Len() const;

 private:
  struct Key {
    std::string device;
    uint64_t op = 0;
  };
  struct KeyView {
    std::string_view device;
    uint64_t op = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const;
    size_t operator()(const Key& k) const { return (*this)(KeyView{k.device, k.op}); }
  };
  struct KeyEq {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.device, k.op}; }
    static KeyView view(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      KeyView x = view(a), y = view(b);
      return x.op == y.op && x.device == y.device;
    }
  };

  mutable std::mutex mu_;
  std::unordered_map<Key, uint8_t, KeyHash, KeyEq> m_;
  std::vector<Key> ring_;  // keys in the order they were first recorded, cyclically
  uint64_t n_ = 0;         // keys ever recorded; the oldest sits in slot n_ % size
};

}  // namespace vl::input
