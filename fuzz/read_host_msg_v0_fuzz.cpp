// ReadHostMsgV0: the viewer's reader of version-0 host messages (receipts only).
#include "fuzz_util.h"
#include "proto/proto.h"

using namespace vl;
using namespace vl::proto;

// Reads messages until the reader fails with a known error; each message read must survive a write
// and a second read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SliceReader r(data, size, fuzz::ChunkFor(size));
  for (;;) {
    Result<HostMsg> m = ReadHostMsgV0(r);
    if (!m) {
      fuzz::CheckKnown(m.error(), {&ErrEOF, &ErrUnexpectedEOF, &ErrUnknownType});
      return 0;
    }
    // Fields left at their defaults here make the comparison catch anything else the reader set.
    HostMsg only;
    only.Type = TypeReceipt;
    only.OpID = m->OpID;
    only.Status = m->Status;
    if (!(only == *m)) fuzz::Fail("not a bare receipt");
    fuzz::BufWriter w;
    if (Error err = WriteReceipt(w, m->OpID, m->Status)) fuzz::Fail("write failed:", err.message());
    fuzz::SliceReader again(w.bytes.data(), w.bytes.size(), 1);
    Result<HostMsg> m2 = ReadHostMsgV0(again);
    // The offset must reach the end, so leftover bytes count as a failure too.
    if (!m2 || !(*m2 == *m) || again.offset() != w.bytes.size()) fuzz::Fail("round trip differs");
  }
}
