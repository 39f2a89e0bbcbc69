// ReadHostMsgV1: the viewer's reader of version-1 host frames (receipts, welcomes).
#include "fuzz_util.h"
#include "proto/proto.h"

using namespace vl;
using namespace vl::proto;

// Checks each frame of the stream in two ways: against a record rebuilt from only the fields of
// its type, then by writing it and reading the result back. Ends at the first read error, which
// must be a listed one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SliceReader r(data, size, fuzz::ChunkFor(size));
  for (;;) {
    Result<HostMsg> m = ReadHostMsgV1(r);
    if (!m) {
      fuzz::CheckKnown(m.error(), {&ErrEOF, &ErrUnexpectedEOF, &ErrFrameTooLarge,
                                   &ErrPayloadTooShort, &ErrStringTooLong});
      return 0;
    }
    HostMsg only;
    only.Type = m->Type;
    fuzz::BufWriter w;
    Error err;
    switch (m->Type) {
      case TypeReceipt:
        only.OpID = m->OpID;
        only.Status = m->Status;
        err = WriteReceiptV1(w, m->OpID, m->Status);
        break;
      case TypeWelcome:
        only.Welcome = m->Welcome;
        if (ToValidUTF8(m->Welcome.Name) != m->Welcome.Name) fuzz::Fail("name is not valid UTF-8");
        err = WriteWelcomeV1(w, m->Welcome);
        break;
      default:
        // Fail does not return, so past the switch err always holds a writer's result.
        fuzz::Fail("unknown type accepted");
    }
    if (!(only == *m)) fuzz::Fail("fields of another type are set");
    // Must come before the general error check, which would abort; w is new for each frame, so
    // nothing carries over.
    if (err.same(ErrNameTooLong)) continue;  // repair lengthened the name
    if (err) fuzz::Fail("write failed:", err.message());
    fuzz::SliceReader again(w.bytes.data(), w.bytes.size(), 1);
    Result<HostMsg> m2 = ReadHostMsgV1(again);
    if (!m2 || !(*m2 == *m) || again.offset() != w.bytes.size()) fuzz::Fail("round trip differs");
  }
}
