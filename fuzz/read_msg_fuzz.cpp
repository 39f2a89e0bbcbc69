// ReadMsg: the host's reader of version-0 viewer messages. Every message read must
// be written back byte for byte by the writers and read again as the same record.
#include "fuzz_util.h"
#include "proto/proto.h"

using namespace vl;
using namespace vl::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SliceReader r(data, size, fuzz::ChunkFor(size));
  for (;;) {
    Result<Msg> m = ReadMsg(r);
    if (!m) {
      fuzz::CheckKnown(m.error(), {&ErrEOF, &ErrUnexpectedEOF, &ErrUnknownType, &ErrTextTooLong});
      return 0;
    }
    Msg only;  // the record with nothing but the fields of its type
    only.Type = m->Type;
    fuzz::BufWriter w;
    Error err;
    switch (m->Type) {
      case TypeHello:
        only.Password = m->Password;
        err = WriteHello(w, m->Password);
        break;
      case TypeAck:
        only.Seq = m->Seq;
        err = WriteAck(w, m->Seq);
        break;
      case TypeInput:
        only.Input = m->Input;
        err = WriteInput(w, m->Input);
        break;
      case TypeText:
        only.OpID = m->OpID;
        only.Text = m->Text;
        if (ToValidUTF8(m->Text) != m->Text) fuzz::Fail("text is not valid UTF-8");
        err = WriteText(w, m->OpID, m->Text);
        break;
      default:
        fuzz::Fail("unknown type accepted");
    }
    if (!(only == *m)) fuzz::Fail("fields of another type are set");
    // Repair may lengthen a text beyond what one message carries.
    if (err.same(ErrTextTooLong) && m->Type == TypeText) continue;
    if (err) fuzz::Fail("write failed:", err.message());
    fuzz::SliceReader again(w.bytes.data(), w.bytes.size(), 1);
    Result<Msg> m2 = ReadMsg(again);
    if (!m2 || !(*m2 == *m) || again.offset() != w.bytes.size()) fuzz::Fail("round trip differs");
  }
}
