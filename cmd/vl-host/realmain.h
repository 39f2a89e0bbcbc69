#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"

namespace vl::hostcli {

// Runs vl-host with the arguments after the program name; returns the exit code.
int realMain(const Context& run, const std::vector<std::string>& args, std::istream& in,
             std::ostream& out, std::ostream& err);

}  // namespace vl::hostcli
