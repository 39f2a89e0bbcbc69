// A private X display on which a synthetic scene is painted, as a program showing
// video would paint it, for measuring the host sharing a real desktop.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace bench {

class PaintedDisplay {
 public:
  virtual ~PaintedDisplay() = default;
  // "DISPLAY=:N", for the host's environment.
  virtual std::string env() const = 0;
  // Pictures painted so far.
  virtual long painted() const = 0;
};

// Starts an Xvfb of w by h and paints scene on it at fps pictures a second until
// the result is destroyed.
vl::Result<std::unique_ptr<PaintedDisplay>> PaintScene(const std::string& scene, int w, int h, int fps);

}  // namespace bench
