// Work that must happen when a scope is left, whichever way it is left.
#pragma once

namespace vl {

// Runs fn when the scope ends: AtExit done{[&] { ... }};
template <typename F>
struct AtExit {
  F fn;
  ~AtExit() { fn(); }
};
template <typename F>
AtExit(F) -> AtExit<F>;

}  // namespace vl
