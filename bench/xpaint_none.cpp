/*
 * Takes the place of the display code on systems without X11: the functions that would start a
 * display return an error at once, and the colour is a constant 0.
 */
#include "xpaint.h"

namespace bench {

vl::Result<std::unique_ptr<PaintedDisplay>> PaintScene(const std::string&, int, int, int) {
  return vl::Error("bench: there is no X11 desktop on this system");
}

uint32_t KeyedColour(long) { return 0; }

vl::Result<std::unique_ptr<KeyedDisplay>> KeyedWindow(int, int) {
  return vl::Error("bench: there is no X11 desktop on this system");
}

vl::Result<std::unique_ptr<ViewerDisplay>> ViewerScreen(int, int) {
  return vl::Error("bench: there is no X11 desktop on this system");
}

}  // namespace bench
