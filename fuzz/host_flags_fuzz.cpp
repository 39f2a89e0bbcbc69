// vl-host's command line: the flag parser with the program's own flags (texts,
// numbers, booleans, durations), then the checks that start-up makes of the values
// (modes, screen size, scene). Arguments are the input split at zero bytes.
#include <sstream>

#include "fuzz_util.h"
#include "options.h"
#include "synth/synth.h"

using namespace vl;
using namespace vl::hostcli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty() || args.empty()) args.push_back(cur);

  options o;
  bool version = false;
  std::ostringstream msgs;
  auto fs = newFlagSet(o, version, msgs);
  Error err = fs->Parse(args);
  if (err && msgs.str().empty()) fuzz::Fail("a refused command line without a message");
  if (err) return 0;
  (void)resolveModes(o);
  (void)parseSize(o.size);
  (void)synth::ParseScene(o.scene);
  return 0;
}
