// The controller's command lines as the host reads them: split into lines (the
// line reader, with reads of varying size), each parsed, its id read on its own
// when the line is refused, and the checks the host makes before it carries a
// command out. Everything short of a running host.
#include <set>

#include "clipboard/clipboard.h"
#include "fuzz_util.h"
#include "hostd/command.h"
#include "hostd/host.h"

using namespace vl;
using namespace vl::hostd;

namespace {

const std::set<std::string> known = {"fps",  "mode",   "pair",    "pair-cancel", "stop",
                                     "status", "untrust", "untrust-all", "clipboard"};
const std::set<std::string> codes = {"unsupported-schema", "bad-command", "bad-argument", "unknown-command"};

void checkLine(std::string_view line) {
  Result<Command> c = ParseCommand(line);
  Result<reqID> id = ParseCommandID(line);
  if (!c) return;
  // A line read whole has an id that the id reader finds alike.
  if (!id) fuzz::Fail("a command whose id alone cannot be read:", id.error().message());
  if (!(*id == c->ID)) fuzz::Fail("the id reader differs:", id->str() + " vs " + c->ID.str());
  if (c->ID.str().size() > MaxIDLen) fuzz::Fail("an id over the limit");
  std::optional<Refusal> r = CheckCommand(*c);
  if (r) {
    if (!codes.count(r->Code)) fuzz::Fail("unknown refusal code:", r->Code);
    if (r->Message.empty()) fuzz::Fail("a refusal without a message");
    return;
  }
  if (!known.count(c->Cmd)) fuzz::Fail("an unknown command passed:", c->Cmd);
  if (c->Cmd == "fps" && (c->Value < 1 || c->Value > MaxFPS)) fuzz::Fail("fps out of bounds passed");
  if (c->Cmd == "pair" && (pairSeconds(*c) < 1 || pairSeconds(*c) > MaxPairSeconds)) {
    fuzz::Fail("pair seconds out of bounds passed");
  }
  if (c->Cmd == "untrust" && trimLower(c->Fingerprint).empty()) fuzz::Fail("untrust without a fingerprint passed");
  if (c->Cmd == "clipboard" && clipboard::Check(c->Text)) fuzz::Fail("a clipboard text that may not cross passed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SliceReader r(data, size, fuzz::ChunkFor(size));
  lineReader lr(r);
  // A small limit as well as the real one, so that the too-long path is reached.
  const size_t limit = size % 2 == 0 ? MaxCommandLine : 64;
  for (;;) {
    lineReader::Line l = lr.readLine(limit);
    if (l.bytes.size() > limit) fuzz::Fail("a line over the limit");
    if (l.tooLong && !l.bytes.empty()) fuzz::Fail("a too-long line kept its bytes");
    if (!l.tooLong) checkLine(l.bytes);
    if (l.err) {
      fuzz::CheckKnown(l.err, {&ErrEOF});
      return 0;
    }
  }
}
