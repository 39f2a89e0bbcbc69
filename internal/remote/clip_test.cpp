#include "remote/clip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace vl::remote {
namespace {

using ::testing::HasSubstr;

proto::ClipPiece P(uint32_t total, uint32_t offset, std::string bytes) { return {total, offset, std::move(bytes)}; }

// Runs of pieces and what the receiver makes of each: a text, a refusal (by the
// part of its message given), or nothing yet.
TEST(ClipReceiver, PutsTextsTogetherAndRefusesWhatCannotBeOne) {
  struct step {
    proto::ClipPiece piece;
    std::string text;  // the text completed here
    std::string err;   // part of the refusal here
  };
  const uint32_t most = proto::MaxClipText;
  const struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"one piece", {{P(2, 0, "hi"), "hi", ""}}},
      {"three pieces, a character cut between them",
       {{P(5, 0, "a\xC3"), "", ""}, {P(5, 2, "\xA9"), "", ""}, {P(5, 3, "bc"), "a\xC3\xA9" "bc", ""}}},
      {"a new text drops the unfinished one",
       {{P(6, 0, "old"), "", ""}, {P(3, 0, "new"), "new", ""}, {P(6, 3, "end"), "", "never began"}}},
      {"a gap", {{P(6, 0, "ab"), "", ""}, {P(6, 3, "def"), "", "at byte 3 of 6 where byte 2 of 6 was due"}}},
      {"a repeat", {{P(6, 0, "abc"), "", ""}, {P(6, 0, "abc"), "", ""}, {P(6, 3, "def"), "abcdef", ""}}},
      {"another total midway", {{P(6, 0, "abc"), "", ""}, {P(7, 3, "def"), "", "where byte 3 of 6 was due"}}},
      {"past the end", {{P(4, 0, "abc"), "", ""}, {P(4, 3, "de"), "", "a clipboard piece of 2 bytes at byte 3"}}},
      {"an empty piece", {{P(4, 0, ""), "", "a clipboard piece of 0 bytes at byte 0"}}},
      {"an empty text", {{P(0, 0, ""), "", "a clipboard text of 0 bytes"}}},
      {"the limit", {{P(most, 0, std::string(proto::MaxClipPiece, 'x')), "", ""}}},
      // A refused text's later pieces go quietly; the next text is taken.
      {"over the limit",
       {{P(most + 1, 0, "x"), "", "a clipboard text of 1048577 bytes is over the 1 MiB limit"},
        {P(most + 1, 1, "y"), "", ""},
        {P(1, 0, "z"), "z", ""}}},
      {"a piece without its beginning", {{P(3, 1, "bc"), "", "a text that never began"}}},
      {"not UTF-8", {{P(2, 0, "a\xFF"), "", "clipboard: the text is not UTF-8 (byte 2 of 2)"}}},
      {"a NUL", {{P(3, 0, std::string("a\0b", 3)), "", "clipboard: the text holds a NUL character"}}},
  };
  for (const auto& c : cases) {
    clipReceiver r;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const step& s = c.steps[i];
      clipReceiver::outcome o = r.take(proto::ClipPiece(s.piece));
      const std::string where = std::string(c.name) + ", piece " + std::to_string(i);
      EXPECT_EQ(o.text.value_or(""), s.text) << where;
      if (s.err.empty()) {
        EXPECT_FALSE(o.err) << where << ": " << o.err.message();
      } else {
        EXPECT_THAT(o.err.message(), HasSubstr(s.err)) << where;
      }
    }
  }
}

// The limit's text in full, from the sender's pieces to the receiver's text.
TEST(ClipSender, PiecesMakeTheTextAgain) {
  clipSender s;
  std::string text;
  for (int i = 0; text.size() < proto::MaxClipText - 10; i++) text += "line " + std::to_string(i) + "\n";
  text.resize(proto::MaxClipText, '.');
  ASSERT_TRUE(s.offer(text));
  clipReceiver r;
  std::optional<std::string> got;
  size_t pieces = 0;
  while (std::optional<clipSender::piece> p = s.next()) {
    ASSERT_LE(p->bytes.size(), proto::MaxClipPiece);
    clipReceiver::outcome o = r.take({p->total, p->offset, p->bytes});
    ASSERT_FALSE(o.err) << o.err.message();
    if (o.text) got = std::move(o.text);
    pieces++;
  }
  EXPECT_EQ(pieces, (proto::MaxClipText + proto::MaxClipPiece - 1) / proto::MaxClipPiece);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == text);
}

// A text goes once; the one both sides hold (sent or received last) does not go
// again; a newer text replaces what is left of an unfinished one.
TEST(ClipSender, SendsEachTextOnceAndTheNewestFirst) {
  clipSender s;
  EXPECT_FALSE(s.offer(""));
  EXPECT_TRUE(s.offer("a"));
  ASSERT_EQ(s.next()->bytes, "a");
  EXPECT_FALSE(s.next());
  EXPECT_FALSE(s.offer("a")) << "the host holds it";
  s.received("b");
  EXPECT_FALSE(s.offer("b")) << "it came from the host";
  EXPECT_TRUE(s.offer("a")) << "the host holds b now";
  ASSERT_EQ(s.next()->bytes, "a");

  const std::string longer(proto::MaxClipPiece + 5, 'l');
  ASSERT_TRUE(s.offer(longer));
  std::optional<clipSender::piece> first = s.next();
  ASSERT_EQ(first->offset, 0u);
  ASSERT_TRUE(s.offer("newer"));
  std::optional<clipSender::piece> p = s.next();
  EXPECT_EQ(p->offset, 0u);
  EXPECT_EQ(p->total, 5u);
  EXPECT_EQ(p->bytes, "newer");
  EXPECT_FALSE(s.next());
}

TEST(ClipSender, WaitEndsWithAPieceOrTheContext) {
  clipSender s;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread later([&s] { EXPECT_TRUE(s.offer("x")); });
  EXPECT_TRUE(s.wait(ctx));
  later.join();
  ASSERT_TRUE(s.next());
  cancel();
  EXPECT_FALSE(s.wait(ctx));
}

}  // namespace
}  // namespace vl::remote
