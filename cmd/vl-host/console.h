// The console form of the host's events, for a host run without a controller.
#pragma once

#include <memory>
#include <string>

#include "base/stream.h"
#include "hostd/emitter.h"

namespace vl::hostcli {

// The line an event prints on the console, line feed included; empty for events
// that print nothing ("status", "ack").
std::string consoleLine(const hostd::Event& ev);

// Writes each event's console line to w (standard error) with one write call.
// Holds no lock: concurrent events interleave only at line granularity.
class humanEmitter final : public hostd::Emitter {
 public:
  explicit humanEmitter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  void Emit(const hostd::Event& ev) override;

 private:
  std::shared_ptr<Writer> w_;
};

}  // namespace vl::hostcli
