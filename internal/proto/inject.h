// The two operations through which a viewer's input reaches the desktop. They live
// here, next to Input, so that the desktop-access modules (which implement them) and
// the session server (which calls them) share them without depending on each other.
#pragma once

#include <string_view>

#include "base/error.h"
#include "proto/proto.h"

namespace vl::proto {

// Applies one input event to the desktop (or to whatever stands in for it).
class Injector {
 public:
  virtual ~Injector() = default;
  virtual Error Inject(const Input& in) = 0;
};

// Types a text. Optional: a session asks an Injector whether it also offers this
// (dynamic_cast), and tells the viewer it can type text only when it does.
class TextInjector {
 public:
  virtual ~TextInjector() = default;
  virtual Error InjectText(std::string_view text) = 0;
};

}  // namespace vl::proto
