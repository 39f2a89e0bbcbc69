// Version 2's clipboard on one connection, the same on both sides: the receiver
// that puts a text together from its pieces and judges it, and the sender that
// holds the one text going out, cuts it into pieces and leaves out the text both
// sides hold already (or setting the clipboard from the peer's text would send it
// straight back).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clipboard/clipboard.h"
#include "proto/proto.h"

namespace vl::remote {

static_assert(proto::MaxClipText == clipboard::MaxText, "the wire's clipboard limit is the clipboard's");

// Puts texts together from their pieces, one at a time: a piece at offset 0 starts a
// text (and drops one that was not finished); each later piece has to carry the same
// total and start where the text so far ends. Holds at most one unfinished text.
class clipReceiver {
 public:
  struct outcome {
    std::optional<std::string> text;  // a text this piece completed, valid to use
    Error err;                        // why a text (or this piece) was dropped
  };
  // One piece. A text dropped for its header is reported once, on its first piece;
  // the pieces that follow it go quietly.
  outcome take(proto::ClipPiece&& p);

 private:
  std::string buf_;
  uint32_t total_ = 0;
  bool open_ = false;      // a text is being put together
  bool dropping_ = false;  // the pieces of a refused text go quietly
};

// The text going out in one direction. offer and received may come from any task;
// next and wait are the writer's.
class clipSender {
 public:
  struct piece {
    uint32_t total = 0;
    uint32_t offset = 0;
    std::string bytes;
  };

  // Queues text, unless it is the one both sides hold (sent or received last):
  // false then. A text not yet fully handed out is replaced (its next piece is the
  // new text's first, which tells the receiver to drop the old).
  bool offer(std::string text);
  // The peer's text, which both sides now hold.
  void received(std::string text);
  // The next piece to write, if any.
  std::optional<piece> next();
  // Waits until a piece is there or ctx ends; false when ctx ended first.
  bool wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string held_;   // what both sides hold, as far as this side knows
  std::string out_;    // the text going out
  size_t off_ = 0;     // how much of it has been handed out
  bool sending_ = false;
};

}  // namespace vl::remote
