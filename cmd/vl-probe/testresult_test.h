// A probe result that passes every check, for the command-line tests.
#pragma once

#include "probe/probe.h"

namespace vl::probecli {

inline probe::Result Passed() {
  probe::Result r;
  r.Addr = "127.0.0.1:7000";
  r.Connected = true;
  r.Protocol = 1;
  r.HostName = "desk";
  r.HostCaps = {"text", "wheelh"};
  r.Width = 1920;
  r.Height = 1080;
  r.FirstFrameMS = 42;
  r.Frames = 3;
  r.Tiles = 520;
  r.DigestFirst = std::string(32, 'a') + std::string(32, 'b');
  r.DigestLast = std::string(64, 'c');
  r.InputsSent = 8;
  r.Receipts = 8;
  r.ReceiptFailures = 0;
  r.MarkersOK = true;
  r.DurationMS = 1234;
  return r;
}

}  // namespace vl::probecli
