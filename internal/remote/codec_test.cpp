/*
 * Pins the codecs to exact bytes and checks that each version reads back what it writes. Most
 * tests get a codec through Codec and run it against an in-memory pipe pair, where one end writes
 * and the other reads; Capture wraps this for a single operation and also counts the writes. The
 * remaining tests cover the choice of codec by identifier, the order of the offered identifiers
 * and the cutting of computer names.
 */
#include "remote/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/sys.h"
#include "testsupport/pipe.h"

namespace vl::remote {
namespace {

using testsupport::NewPipePair;
using testsupport::PipeEnd;

using ::testing::ElementsAre;

// Fails the running test when the identifier is refused. The reference may be kept, since it
// points at the shared codec and not at a copy.
const codec& Codec(std::string_view id) {
  Result<const codec*> c = codecFor(id);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return **c;
}

// What one codec operation puts on the wire, and in how many writes.
struct Wire {
  // The count is kept beside the bytes because a message split over several writes would look the
  // same in bytes alone.
  std::string bytes;
  size_t writes;
};

Wire Capture(const std::function<Error(Writer&)>& write) {
  auto [a, b] = NewPipePair();
  Error err = write(*a);
  EXPECT_TRUE(err.ok()) << err.message();
  // Without this the loop below would have no end of stream to stop at.
  a->CloseWrite();
  std::string out;
  uint8_t buf[256];
  for (;;) {
    Result<size_t> n = b->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return {out, a->out().Writes()};
}

// Two digits for each byte. The unsigned loop variable matters: a plain char may be signed, and
// 0x81 would then be formatted as a negative number.
std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Matching is exact: another letter case, a trailing space and an unknown version are refused just
// as the empty identifier is. The row with a NUL gives its length of 4, or the string would end
// after "vo"; its message shows that the identifier is quoted with escapes.
TEST(CodecFor, MapsIdentifiersToVersions) {
  const struct {
    std::string id;
    int version;  // -1: refused
    int maxText;
    std::string err;
  } cases[] = {
      {"vorla/2", 2, 4096, ""},
      {"vorla/1", 1, 4096, ""},
      {"vorla", 0, 1024, ""},
      {"vorla/3", -1, 0, R"(remote: peer negotiated the unknown protocol "vorla/3")"},
      {"", -1, 0, R"(remote: peer negotiated the unknown protocol "")"},
      {"VORLA", -1, 0, R"(remote: peer negotiated the unknown protocol "VORLA")"},
      {"vorla/1 ", -1, 0, R"(remote: peer negotiated the unknown protocol "vorla/1 ")"},
      {std::string("vo\0\n", 4), -1, 0,
       R"(remote: peer negotiated the unknown protocol "vo\x00\n")"},
  };
  for (const auto& c : cases) {
    Result<const codec*> cd = codecFor(c.id);
    if (c.version < 0) {
      EXPECT_EQ(cd.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(cd.ok()) << c.id;
    EXPECT_EQ((*cd)->version(), c.version);
    EXPECT_EQ((*cd)->maxText(), c.maxText);
    // Compares pointers, not contents: two calls have to return the same object.
    EXPECT_EQ(*cd, *codecFor(c.id)) << "one shared codec per version";
  }
}

TEST(CodecFor, OffersTheHighestVersionFirst) {
  EXPECT_THAT(alpnList(2), ElementsAre("vorla/2", "vorla/1", "vorla"));
  // A number above the highest known version adds nothing to the list.
  EXPECT_THAT(alpnList(3), ElementsAre("vorla/2", "vorla/1", "vorla"));
  EXPECT_THAT(alpnList(1), ElementsAre("vorla/1", "vorla"));
  EXPECT_THAT(alpnList(0), ElementsAre("vorla"));
  // Ties the two functions together: an identifier that is offered but not known to codecFor would
  // break the connection after it was negotiated.
  for (const auto& id : alpnList(2)) EXPECT_TRUE(codecFor(id).ok()) << id;
}

// The expected strings are split at field borders. Numbers are little-endian, so the key code
// 0x15B reads 5b010000. From version 1 on, a 4-byte length follows the type byte and counts what
// comes after it: the hello's 0x15 is 21, made of 2 bytes of version, 8 of caps, 4 for the
// password with its length and 7 for the name. Version 0 has no such length.
TEST(Codec, WritesTheBytesOfItsVersion) {
  const codec& v0 = Codec("vorla");
  const codec& v1 = Codec("vorla/1");
  const proto::HelloV1 hello{1, proto::CapCursor, "abc", "laptop"};
  const proto::WelcomeV1 welcome{1, proto::Caps(3), 640, 480, "h"};
  const proto::Input in{7, proto::KindKeyDown, 0, 0, 0x15B};
  const struct {
    const char* name;
    std::function<Error(Writer&)> write;
    std::string want;
  } cases[] = {
      // Version 0 keeps only the password of a hello.
      {"v0 hello", [&](Writer& w) { return v0.writeHello(w, hello); }, "0103616263"},
      {"v0 ack", [&](Writer& w) { return v0.writeAck(w, 0x0A0B0C0D); }, "020d0c0b0a"},
      {"v0 input", [&](Writer& w) { return v0.writeInput(w, in); },
       "03" "0700000000000000" "05" "00000000" "00000000" "5b010000"},
      {"v0 text", [&](Writer& w) { return v0.writeText(w, 2, "ok"); }, "0402000000000000000200" "6f6b"},
      {"v0 receipt", [&](Writer& w) { return v0.writeReceipt(w, 2, 1); }, "81020000000000000001"},
      {"v1 hello", [&](Writer& w) { return v1.writeHello(w, hello); },
       "01" "15000000" "0100" "0800000000000000" "03616263" "066c6170746f70"},
      {"v1 ack", [&](Writer& w) { return v1.writeAck(w, 0x0A0B0C0D); }, "02" "04000000" "0d0c0b0a"},
      {"v1 input", [&](Writer& w) { return v1.writeInput(w, in); },
       "03" "15000000" "0700000000000000" "05" "00000000" "00000000" "5b010000"},
      {"v1 text", [&](Writer& w) { return v1.writeText(w, 2, "ok"); },
       "04" "0a000000" "0200000000000000" "6f6b"},
      {"v1 receipt", [&](Writer& w) { return v1.writeReceipt(w, 0x0102030405060708, 2); },
       "81" "09000000" "0807060504030201" "02"},
      {"v1 welcome", [&](Writer& w) { return v1.writeWelcome(w, welcome); },
       "82" "10000000" "0100" "0300000000000000" "8002" "e001" "0168"},
      // Why an input failed: version 2 says it, versions 0 and 1 keep to "failed".
      {"v0 receipt, no key", [&](Writer& w) { return v0.writeReceipt(w, 2, proto::StatusNoKey); },
       "81020000000000000002"},
      {"v1 receipt, no key", [&](Writer& w) { return v1.writeReceipt(w, 2, proto::StatusNoKey); },
       "81" "09000000" "0200000000000000" "02"},
      {"v2 receipt, no key", [&](Writer& w) { return Codec("vorla/2").writeReceipt(w, 2, proto::StatusNoKey); },
       "81" "09000000" "0200000000000000" "03"},
      {"v2 receipt, another viewer", [&](Writer& w) { return Codec("vorla/2").writeReceipt(w, 2, proto::StatusNotActive); },
       "81" "09000000" "0200000000000000" "04"},
  };
  for (const auto& c : cases) {
    Wire got = Capture(c.write);
    EXPECT_EQ(Hex(got.bytes), c.want) << c.name;
    // Each message has to leave in a single write, header and body together.
    EXPECT_EQ(got.writes, 1u) << c.name;
  }
}

// The welcome is filled in, so an empty result comes from the codec and not from empty input.
TEST(Codec, VersionZeroWelcomeWritesNothing) {
  Wire got = Capture([](Writer& w) {
    return Codec("vorla").writeWelcome(w, {1, proto::Caps(15), 1, 1, "name"});
  });
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(got.writes, 0u);
}

// Runs one conversation in each version, first from viewer to host and then back over the same
// pair. Messages are read in the order written, and the end of the stream after the last shows
// that the reader took neither more nor less than its bytes.
TEST(Codec, ReadsWhatItWrites) {
  for (std::string_view id : {ALPNv0, ALPNv1, ALPNv2}) {
    const codec& cd = Codec(id);
    // True for version 2 as well, which inherits the hello and the welcome of version 1.
    const bool v1 = cd.version() >= 1;
    auto [a, b] = NewPipePair();
    const proto::HelloV1 hello{1, proto::CapCursor, "123456", "probe"};
    const proto::Input in{9, proto::KindMove, 10, 20, 0};
    ASSERT_TRUE(cd.writeHello(*a, hello).ok());
    ASSERT_TRUE(cd.writeAck(*a, 5).ok());
    ASSERT_TRUE(cd.writeInput(*a, in).ok());
    ASSERT_TRUE(cd.writeText(*a, 11, "hi").ok());
    a->CloseWrite();

    Result<proto::Msg> m = cd.readClientMsg(*b);
    ASSERT_TRUE(m.ok()) << id << ": " << m.error().message();
    EXPECT_EQ(m->Type, proto::TypeHello);
    EXPECT_EQ(m->Password, "123456");
    EXPECT_EQ(m->Name, v1 ? "probe" : "") << id;
    EXPECT_EQ(m->Caps, v1 ? proto::CapCursor : proto::Caps()) << id;
    // This is the number carried in the hello, set to 1 above, and not the codec's own, so version
    // 2 also yields 1.
    EXPECT_EQ(m->Version, v1 ? 1 : 0) << id;
    m = cd.readClientMsg(*b);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Seq, 5u);
    m = cd.readClientMsg(*b);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Input, in);
    m = cd.readClientMsg(*b);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->OpID, 11u);
    EXPECT_EQ(m->Text, "hi");
    EXPECT_TRUE(cd.readClientMsg(*b).error().same(ErrEOF)) << id;

    // The host's side: a welcome (version 1 only) and a receipt.
    ASSERT_TRUE(cd.writeWelcome(*b, {1, proto::Caps(3), 800, 600, "host"}).ok());
    ASSERT_TRUE(cd.writeReceipt(*b, 11, proto::StatusApplied).ok());
    b->CloseWrite();
    Result<proto::HostMsg> h = cd.readHostMsg(*a);
    ASSERT_TRUE(h.ok()) << id << ": " << h.error().message();
    // In version 0 the welcome put nothing on the wire, so the first message read is already the
    // receipt.
    if (v1) {
      EXPECT_EQ(h->Type, proto::TypeWelcome);
      EXPECT_EQ(h->Welcome, (proto::WelcomeV1{1, proto::Caps(3), 800, 600, "host"}));
      h = cd.readHostMsg(*a);
      ASSERT_TRUE(h.ok());
    }
    EXPECT_EQ(h->Type, proto::TypeReceipt);
    EXPECT_EQ(h->OpID, 11u);
    EXPECT_EQ(h->Status, proto::StatusApplied);
    EXPECT_TRUE(cd.readHostMsg(*a).error().same(ErrEOF)) << id;
  }
}

// The limit is inclusive. The text one byte longer fails before anything is written, which is why
// the count stays at 1 after two calls.
TEST(Codec, TextLimitIsMaxText) {
  for (std::string_view id : {ALPNv0, ALPNv1}) {
    const codec& cd = Codec(id);
    auto [a, b] = NewPipePair();
    const std::string text(static_cast<size_t>(cd.maxText()), 'x');
    EXPECT_TRUE(cd.writeText(*a, 1, text).ok()) << id;
    EXPECT_TRUE(cd.writeText(*a, 1, text + "x").same(proto::ErrTextTooLong)) << id;
    EXPECT_EQ(a->out().Writes(), 1u) << id;
  }
}

// The clipboard's frames exist in version 2 only: each side's frame reaches the
// other side's reader, and the earlier versions write none.
TEST(Codec, ClipboardIsVersionTwosAlone) {
  // The flag picks the type byte, 05 from the viewer and 83 from the host. The length covers
  // total, offset and piece: 4 + 4 + 2 is 0a for "bc", and 9 for "a".
  const codec& v2 = Codec(ALPNv2);
  EXPECT_EQ(Hex(Capture([&](Writer& w) { return v2.writeClip(w, false, 3, 1, "bc"); }).bytes),
            "05" "0a000000" "03000000" "01000000" "6263");
  EXPECT_EQ(Hex(Capture([&](Writer& w) { return v2.writeClip(w, true, 3, 0, "a"); }).bytes),
            "83" "09000000" "03000000" "00000000" "61");

  auto [a, b] = NewPipePair();
  ASSERT_TRUE(v2.writeClip(*a, false, 2, 0, "hi").ok());
  a->CloseWrite();
  Result<proto::Msg> m = v2.readClientMsg(*b);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Type, proto::TypeClip);
  EXPECT_EQ(m->Clip, (proto::ClipPiece{2, 0, "hi"}));
  ASSERT_TRUE(v2.writeClip(*b, true, 2, 0, "yo").ok());
  b->CloseWrite();
  Result<proto::HostMsg> h = v2.readHostMsg(*a);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->Type, proto::TypeHostClip);
  EXPECT_EQ(h->Clip, (proto::ClipPiece{2, 0, "yo"}));

  for (std::string_view id : {ALPNv0, ALPNv1}) {
    auto [w, r] = NewPipePair();
    EXPECT_TRUE(Codec(id).writeClip(*w, true, 1, 0, "x").same(ErrNoClipboard)) << id;
    EXPECT_TRUE(Codec(id).writeClip(*w, false, 1, 0, "x").same(ErrNoClipboard)) << id;
    // Checked after both directions, so neither refused call may have left part of a frame behind.
    EXPECT_EQ(w->out().Writes(), 0u) << id;
  }
}

// A caller must be able to recognise the stream's own error, so the codec may not wrap or replace
// it. The writer keeps its error in a member to have the same one to compare with afterwards.
TEST(Codec, WriteErrorsPassThroughUnchanged) {
  struct Broken : Writer {
    Error err{"quic: stream reset"};
    Error Write(std::span<const uint8_t>) override { return err; }
  } w;
  for (std::string_view id : {ALPNv0, ALPNv1}) {
    const codec& cd = Codec(id);
    EXPECT_TRUE(cd.writeAck(w, 1).same(w.err)) << id;
    EXPECT_TRUE(cd.writeReceipt(w, 1, 1).same(w.err)) << id;
  }
}

// The limit is 64 bytes, not characters. A whole character goes once the name is too long, so the
// result can fall below the limit: 62 letters and a 4-byte character are 66 bytes and end at 62.
// Invalid bytes go singly, and a name within the limit is left alone even if invalid.
TEST(ComputerName, CutsAtACharacterBoundary) {
  const std::string a63(63, 'a'), a64(64, 'a');
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"short", "desk-01", "desk-01"},
      {"empty", "", ""},
      {"64 letters", a64, a64},
      {"70 letters", std::string(70, 'b'), std::string(64, 'b')},
      {"63 letters and a 3-byte character", a63 + "\xE2\x82\xAC", a63},
      {"62 letters and a 4-byte character", a63.substr(1) + "\xF0\x9F\x98\x80", a63.substr(1)},
      {"63 letters and two 2-byte characters", a63 + "\xC3\xA9\xC3\xA9", a63},
      {"a 2-byte character across the limit", a63 + "\xC3\xA9", a63},
      {"invalid tail bytes go one by one", a63 + "x\xFF\xFF", a63 + "x"},
      // The tail is judged byte by byte: a cut sequence that is already invalid
      // loses only what takes it below the limit.
      {"a cut sequence across the limit", a63 + "\xE2\x82", a63 + "\xE2"},
      {"invalid but short is kept", "ab\xFF", "ab\xFF"},
  };
  // Compared as hex so that a failure shows invalid bytes readably.
  for (const auto& c : cases) EXPECT_EQ(Hex(cutName(c.in)), Hex(c.want)) << c.name;

  // The real host name differs between machines, so the expected value is worked out the same way,
  // with the empty string where the system gives none.
  Result<std::string> host = sys::HostName();
  EXPECT_EQ(ComputerName(), host.ok() ? cutName(*host) : "");
}

}  // namespace
}  // namespace vl::remote
