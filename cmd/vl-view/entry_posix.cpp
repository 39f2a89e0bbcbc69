#include <iostream>

#include "entry.h"

namespace vl::viewcli {

std::vector<std::string> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

// Standard error is always there to write to (at worst a file nobody reads, as
// anywhere else on this system).
bool connectOutput() { return true; }

void showMessage(const std::string& text, bool) { std::cerr << text << std::flush; }

}  // namespace vl::viewcli
