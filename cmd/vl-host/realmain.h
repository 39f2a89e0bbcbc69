#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/stream.h"

namespace vl::hostcli {

// Runs vl-host with the arguments after the program name until the host stops,
// the controller is gone or start-up fails; returns the exit code (0, 2 or 3).
// run ends on an interrupt. in, out and err are standard input, output and error.
// hurry ends on a further interrupt: the process then ends at once with exit code
// 0 (as for an interrupt), after handing the controller what is queued for at most
// HurryFlush, even when the stop has not finished. consoleInput says that in is
// a console a person types at rather than a controller's pipe.
int realMain(const Context& run, const std::vector<std::string>& args, std::shared_ptr<Reader> in,
             std::shared_ptr<Writer> out, std::shared_ptr<Writer> err, const Context& hurry = Context(),
             bool consoleInput = false);

// What a host waiting for a controller says to a person at its console.
inline constexpr std::string_view ConsoleControllerNote =
    "vl-host: waiting for a controller's JSON Lines commands on standard input; to share this "
    "desktop from a console instead, start \"vl-host -control none -pair\"\n";

inline constexpr Duration HurryFlush = std::chrono::milliseconds(500);

}  // namespace vl::hostcli
