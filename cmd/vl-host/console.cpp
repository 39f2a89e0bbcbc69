/*
 * Turns host events into text for a person: consoleLine picks the wording by the event's name, and
 * humanEmitter::Emit writes the line that comes back.
 */
#include "console.h"

#include <fmt/core.h>

#include "base/format.h"

namespace vl::hostcli {

std::string consoleLine(const hostd::Event& ev) {
  const std::string& k = ev.Event;
  if (k == "error") return fmt::format("error: {}\n", ev.Message);
  if (k == "ready") {
    return fmt::format("listening on {}, sharing {} {}x{}, identity {}\n", ev.Listen, ev.Display,
                       ev.Width, ev.Height, ev.Identity);
  }
  if (k == "denied") return fmt::format("refused {}: {}\n", ev.Addr, ev.Reason);
  if (k == "pairing") {
    // One event name serves for both opening and closing; the empty code is what marks the
    // closing.
    if (ev.Code.empty()) return "pairing closed\n";
    return fmt::format("pairing code {} (valid {}s)\n", ev.Code, ev.ExpiresIn.value_or(0));
  }
  if (k == "stopped") {
    if (ev.Message.empty()) return fmt::format("stopped ({})\n", ev.Reason);
    return fmt::format("stopped ({}): {}\n", ev.Reason, ev.Message);
  }
  if (k == "warning") return fmt::format("warning: {}\n", ev.Message);
  // Quote escapes quotes and line feeds, so a name cannot break the output into extra lines.
  if (k == "connected") return fmt::format("connected: {} {}\n", ev.Addr, Quote(ev.Name));
  if (k == "disconnected") {
    return fmt::format("disconnected: {} ({}) {}\n", ev.Addr, ev.Reason, ev.Message);
  }
  return "";
}

void humanEmitter::Emit(const hostd::Event& ev) {
  std::string line = consoleLine(ev);
  // Emit returns nothing, so a failed write goes unreported here.
  if (!line.empty()) (void)w_->Write(AsBytes(line));
}

}  // namespace vl::hostcli
