// Window systems other than X11 do not end the process when they go away: SDL
// reports what happens as events.
#include "display.h"

namespace vl::viewcli {

void onDisplayLost(std::function<void()>) {}

}  // namespace vl::viewcli
