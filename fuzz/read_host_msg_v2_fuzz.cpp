// ReadHostMsgV2 and the clipboard's receiver: the viewer's reader of version-2 host
// frames, with the host's clipboard pieces put together as a viewer does. Every
// message read survives writing and reading again; every text put together is one
// that may cross.
#include "clip_piece.h"
#include "fuzz_util.h"
#include "proto/proto.h"
#include "remote/clip.h"

using namespace vl;
using namespace vl::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SliceReader r(data, size, fuzz::ChunkFor(size));
  remote::clipReceiver in;
  for (;;) {
    Result<HostMsg> m = ReadHostMsgV2(r);
    if (!m) {
      fuzz::CheckKnown(m.error(), {&ErrEOF, &ErrUnexpectedEOF, &ErrFrameTooLarge,
                                   &ErrPayloadTooShort, &ErrStringTooLong});
      return 0;
    }
    fuzz::BufWriter w;
    Error err;
    switch (m->Type) {
      case TypeReceipt:
        err = WriteReceiptV1(w, m->OpID, m->Status);
        break;
      case TypeWelcome:
        err = WriteWelcomeV1(w, m->Welcome);
        break;
      case TypeHostClip:
        err = fuzz::ClipPieceChecked(w, TypeHostClip, m->Clip, in);
        break;
      default:
        fuzz::Fail("unknown type accepted");
    }
    if (err.same(ErrNameTooLong)) continue;  // repair lengthened the name
    if (err) fuzz::Fail("write failed:", err.message());
    fuzz::SliceReader again(w.bytes.data(), w.bytes.size(), 1);
    Result<HostMsg> m2 = ReadHostMsgV2(again);
    if (!m2 || !(*m2 == *m) || again.offset() != w.bytes.size()) fuzz::Fail("round trip differs");
  }
}
