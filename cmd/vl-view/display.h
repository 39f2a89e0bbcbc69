// What vl-view does when the window system goes away under it.
#pragma once

#include <functional>

namespace vl::viewcli {

// From now on, a lost connection to the display (its server ended) runs lost on
// whichever task met it, instead of the window system's library ending the
// process there and then. lost must end the process; it must not return.
void onDisplayLost(std::function<void()> lost);

}  // namespace vl::viewcli
