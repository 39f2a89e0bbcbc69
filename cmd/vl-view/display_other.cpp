// Window systems other than X11 do not end the process when they go away, and
// report a window closed from outside as a close: SDL turns both into events.
#include "display.h"

namespace vl::viewcli {

void onDisplayLost(std::function<void()>) {}
void watchWindow(SDL_Window*) {}
bool windowGone() { return false; }

}  // namespace vl::viewcli
