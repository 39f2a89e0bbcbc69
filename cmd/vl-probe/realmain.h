// vl-probe's command line, run and report.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "probe/probe.h"

namespace vl::probecli {

struct options {
  probe::Config cfg;
  int64_t frames = 0;
  bool json = false;
  std::string save;  // -save: the PNG file for the last picture
  bool version = false;
};

// The "vl-probe" flag set writing to out, bound to o.
std::unique_ptr<FlagSet> newFlagSet(options& o, std::ostream& out);

using runFn = std::function<std::pair<probe::Result, Error>(const Context&, const probe::Config&)>;

// Runs vl-probe with the arguments after the program name; returns the exit code.
// run stands in for probe::Run in tests.
int realMain(const Context& parent, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err, runFn run = nullptr);

}  // namespace vl::probecli
