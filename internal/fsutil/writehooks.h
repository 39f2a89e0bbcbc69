// Seams of the atomic write for tests: make a step fail, replace the rename, or skip
// the waits. Only the module itself and tests include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::fsutil {

struct WriteHooks {
  enum class Step { Create, Write, Sync, Close };
  // An error returned for a step stands in for that step failing (the step itself
  // is then not carried out).
  std::function<Error(Step)> fail;
  std::function<Error(const std::string& from, const std::string& to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// WriteFileAtomic with the seams in place.
Error WriteFileAtomicWith(const std::string& path, std::string_view data, uint32_t mode,
                          const WriteHooks& hooks);

}  // namespace vl::fsutil
