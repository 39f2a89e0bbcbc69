// ReadMsgV2 and the clipboard's receiver: the host's reader of version-2 viewer
// frames, with the viewer's clipboard pieces put together as a session does. Every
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
    Result<Msg> m = ReadMsgV2(r);
    if (!m) {
      fuzz::CheckKnown(m.error(), {&ErrEOF, &ErrUnexpectedEOF, &ErrFrameTooLarge, &ErrPayloadTooShort,
                                   &ErrStringTooLong, &ErrTextTooLong});
      return 0;
    }
    fuzz::BufWriter w;
    Error err;
    switch (m->Type) {
      case TypeHello:
        err = WriteHelloV1(w, {m->Version, m->Caps, m->Password, m->Name});
        break;
      case TypeAck:
        err = WriteAckV1(w, m->Seq);
        break;
      case TypeInput:
        err = WriteInputV1(w, m->Input);
        break;
      case TypeText:
        err = WriteTextV1(w, m->OpID, m->Text);
        break;
      case TypeClip:
        err = fuzz::ClipPieceChecked(w, TypeClip, m->Clip, in);
        break;
      default:
        fuzz::Fail("unknown type accepted");
    }
    // Repair may lengthen strings beyond their limits.
    if (err.same(ErrTextTooLong) || err.same(ErrPasswordTooLong) || err.same(ErrNameTooLong)) continue;
    if (err) fuzz::Fail("write failed:", err.message());
    fuzz::SliceReader again(w.bytes.data(), w.bytes.size(), 1);
    Result<Msg> m2 = ReadMsgV2(again);
    if (!m2 || !(*m2 == *m) || again.offset() != w.bytes.size()) fuzz::Fail("round trip differs");
  }
}
