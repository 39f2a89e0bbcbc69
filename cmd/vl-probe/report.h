// The probe's result as people and scripts read it.
#pragma once

#include <string>

#include "probe/probe.h"

namespace vl::probecli {

// The text report: one "key: value" line each, ending with the duration.
std::string textReport(const probe::Result& r);

// The result as one JSON object on one line, with a line feed.
std::string jsonReport(const probe::Result& r);

}  // namespace vl::probecli
