#include "xpaint.h"

namespace bench {

vl::Result<std::unique_ptr<PaintedDisplay>> PaintScene(const std::string&, int, int, int) {
  return vl::Error("bench: there is no X11 desktop on this system");
}

}  // namespace bench
