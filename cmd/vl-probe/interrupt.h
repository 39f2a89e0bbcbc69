// A context that an interrupt (Ctrl+C) cancels, for as long as the scope lives.
#pragma once

#include <memory>

#include "base/context.h"

namespace vl::probecli {

class interruptScope {
 public:
  // While the scope lives, an interrupt cancels ctx() instead of ending the process.
  explicit interruptScope(const Context& parent);
  // Restores the process's previous handling of interrupts.
  ~interruptScope();
  interruptScope(const interruptScope&) = delete;
  interruptScope& operator=(const interruptScope&) = delete;

  const Context& ctx() const { return ctx_; }

  struct state;

 private:
  Context ctx_;
  std::unique_ptr<state> st_;
};

}  // namespace vl::probecli
