// ReadMsgV1: the host's reader of version-1 viewer frames. Every message read must
// survive writing and reading again unchanged.
#include "fuzz_util.h"
#include "proto/proto.h"

using namespace vl;
using namespace vl::proto;

// Reads viewer frames until the reader fails. For each type the switch copies the fields that type
// owns into a blank record and picks the matching writer; the copy shows up stray fields, and the
// written bytes feed the second read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SliceReader r(data, size, fuzz::ChunkFor(size));
  for (;;) {
    Result<Msg> m = ReadMsgV1(r);
    if (!m) {
      fuzz::CheckKnown(m.error(), {&ErrEOF, &ErrUnexpectedEOF, &ErrFrameTooLarge,
                                   &ErrPayloadTooShort, &ErrStringTooLong, &ErrTextTooLong});
      return 0;
    }
    Msg only;
    only.Type = m->Type;
    fuzz::BufWriter w;
    Error err;
    switch (m->Type) {
      case TypeHello:
        only.Version = m->Version;
        only.Caps = m->Caps;
        only.Password = m->Password;
        only.Name = m->Name;
        // Repair leaves valid text as it is, so any difference means the reader passed on invalid
        // bytes.
        if (ToValidUTF8(m->Password) != m->Password || ToValidUTF8(m->Name) != m->Name) {
          fuzz::Fail("hello strings are not valid UTF-8");
        }
        err = WriteHelloV1(w, {m->Version, m->Caps, m->Password, m->Name});
        break;
      case TypeAck:
        only.Seq = m->Seq;
        err = WriteAckV1(w, m->Seq);
        break;
      case TypeInput:
        only.Input = m->Input;
        err = WriteInputV1(w, m->Input);
        break;
      case TypeText:
        only.OpID = m->OpID;
        only.Text = m->Text;
        if (ToValidUTF8(m->Text) != m->Text) fuzz::Fail("text is not valid UTF-8");
        err = WriteTextV1(w, m->OpID, m->Text);
        break;
      default:
        fuzz::Fail("unknown type accepted");
    }
    if (!(only == *m)) fuzz::Fail("fields of another type are set");
    // Repair may lengthen strings beyond their limits.
    if (err.same(ErrTextTooLong) || err.same(ErrPasswordTooLong) || err.same(ErrNameTooLong)) {
      // Such a message has no written form to compare, so only the round trip is skipped; the
      // UTF-8 and stray-field checks have already run.
      continue;
    }
    if (err) fuzz::Fail("write failed:", err.message());
    // Chunk size 1 hands over one byte per read, so a 10-byte frame takes at least ten reads,
    // whatever chunk size the input chose.
    fuzz::SliceReader again(w.bytes.data(), w.bytes.size(), 1);
    Result<Msg> m2 = ReadMsgV1(again);
    if (!m2 || !(*m2 == *m) || again.offset() != w.bytes.size()) fuzz::Fail("round trip differs");
  }
}
