/*
 * Compares consoleLine's text with the exact line expected for each event in a table. The events
 * are filled in first and then copied into the table next to their lines.
 */
#include "console.h"

#include <gtest/gtest.h>

namespace vl::hostcli {
namespace {

// Sets the name alone; the other fields keep their defaults until a case assigns them.
hostd::Event ev(std::string name) {
  hostd::Event e;
  e.Event = std::move(name);
  return e;
}

TEST(ConsoleLine, EveryEventThatPrintsEndsWithALineFeed) {
  auto ready = ev("ready");
  ready.Listen = "127.0.0.1:7000";
  ready.Display = "pattern";
  ready.Width = 1920;
  ready.Height = 1080;
  ready.Identity = "ab12";
  auto pairing = ev("pairing");
  pairing.Code = "012345";
  pairing.ExpiresIn = 300;
  // The code stays empty, and that, not the zero expiry, selects the closing line.
  auto closed = ev("pairing");
  closed.ExpiresIn = 0;
  auto denied = ev("denied");
  denied.Addr = "10.0.0.1:5";
  denied.Reason = "bad-code";
  auto connected = ev("connected");
  connected.Addr = "10.0.0.1:5";
  // The quotes and the line feed must come out escaped, with only the final line feed left real.
  connected.Name = "desk \"7\"\n";
  // With no message the expected line still keeps the space that comes before it.
  auto gone = ev("disconnected");
  gone.Addr = "10.0.0.1:5";
  gone.Reason = "closed";
  auto failed = ev("disconnected");
  failed.Addr = "10.0.0.1:5";
  failed.Reason = "timeout";
  failed.Message = "the viewer went silent";
  auto error = ev("error");
  error.Message = "boom";
  auto warning = ev("warning");
  warning.Message = "careful";
  auto stopped = ev("stopped");
  stopped.Reason = "stop";
  // Same event as the one above but with a message, which adds the colon and the text.
  auto lost = ev("stopped");
  lost.Reason = "backend-lost";
  lost.Message = "capture: gone";

  const struct {
    hostd::Event e;
    std::string line;
  } cases[] = {
      {ready, "listening on 127.0.0.1:7000, sharing pattern 1920x1080, identity ab12\n"},
      {pairing, "pairing code 012345 (valid 300s)\n"},
      {closed, "pairing closed\n"},
      {denied, "refused 10.0.0.1:5: bad-code\n"},
      {connected, "connected: 10.0.0.1:5 \"desk \\\"7\\\"\\n\"\n"},
      {gone, "disconnected: 10.0.0.1:5 (closed) \n"},
      {failed, "disconnected: 10.0.0.1:5 (timeout) the viewer went silent\n"},
      {error, "error: boom\n"},
      {warning, "warning: careful\n"},
      {stopped, "stopped (stop)\n"},
      {lost, "stopped (backend-lost): capture: gone\n"},
      {ev("status"), ""},
      {ev("ack"), ""},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the event's name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(consoleLine(c.e), c.line) << c.e.Event;
}

}  // namespace
}  // namespace vl::hostcli
