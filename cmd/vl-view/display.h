// What vl-view does when the window system goes away under it, or takes its window
// away.
#pragma once

#include <SDL.h>

#include <functional>

namespace vl::viewcli {

// From now on, a lost connection to the display (its server ended) runs lost on
// whichever task met it, instead of the window system's library ending the
// process there and then. lost must end the process; it must not return.
void onDisplayLost(std::function<void()> lost);

// Watches w, the viewer's window, for being destroyed by someone else (a tool, a
// window manager that gave up waiting): the window system's complaints about it
// from then on no longer end the process, and an event wakes the window's loop.
// Call once, on the window's task.
void watchWindow(SDL_Window* w);
// Whether the watched window was destroyed, or a call on it found it gone: the
// viewer then ends as if the person had closed it.
bool windowGone();

}  // namespace vl::viewcli
