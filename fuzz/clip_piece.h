// What both version-2 readers' fuzz targets check of a clipboard piece.
#pragma once

#include "clipboard/clipboard.h"
#include "fuzz_util.h"
#include "proto/proto.h"
#include "remote/clip.h"

namespace vl::fuzz {

// Writes piece p (read as a frame of type) again for the round trip, and puts it
// together as the receiving side does: every text put together is one that may
// cross, and comes without a refusal. The write's error.
inline Error ClipPieceChecked(BufWriter& w, uint8_t type, const proto::ClipPiece& p, remote::clipReceiver& in) {
  if (p.Bytes.size() > proto::MaxClipPiece) Fail("a piece over the limit");
  Error err = proto::WriteClipV2(w, type, p.Total, p.Offset, p.Bytes);
  remote::clipReceiver::outcome o = in.take(proto::ClipPiece(p));
  if (o.text && clipboard::Check(*o.text)) Fail("a text that may not cross was put together");
  if (o.text && o.err) Fail("a text and a refusal at once");
  return err;
}

}  // namespace vl::fuzz
