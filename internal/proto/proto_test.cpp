/*
 * Pins down the bytes, limits and errors of the control stream by running the writers and readers
 * against in-memory streams. Writers run into a RecWriter, which keeps separate Write calls apart.
 * What it recorded, or bytes spelled out with H and Frame, goes back through a ChunkReader, which
 * splits the data into short Reads and then ends with a chosen error. Many tests are tables of
 * named cases; CheckClientRoundTrip compares the decoded messages of such tables and CheckErrors
 * their error texts. The streams are built afresh inside the tests and the shared samples are
 * const, so the tests can run in any order.
 */
#include "proto/proto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace vl::proto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bytes from hex digits; blanks are ignored ("01 0300 ff").
std::string H(std::string_view hex) {
  // hi holds the first digit of a pair until the second arrives, and -1 means no digit is waiting.
  // For "a9" it becomes 10, then 10 << 4 | 9 gives the byte 0xa9. Digits must come in pairs, since
  // a lone last digit is dropped without a sign, and characters other than hex digits and blanks
  // are not rejected.
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  return out;
}

// Lower-case hex without blanks. Comparing two strings in this form makes a failed test print
// readable bytes. The loop variable is unsigned so that a byte such as 0xC3 is formatted as c3 and
// not as a negative number.
std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// A u32 little-endian, as hex.
std::string Le32(uint32_t v) {
  // Shifts bind tighter than &, so v >> 8 & 0xff picks the second byte; the last term needs no
  // mask because 8 bits are left. 16385 is 0x4001 and gives "01400000", the length seen in the
  // oversize cases below.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", v & 0xff, v >> 8 & 0xff, v >> 16 & 0xff, v >> 24);
}

// A version-1 frame around raw payload bytes.
std::string Frame(uint8_t type, std::string_view payload) {
  // The length is taken from the payload and nothing is checked, so a test can build what
  // WriteFrame refuses, such as a payload above MaxFramePayload. Frame(9, "zz") is 09 02000000
  // 7a7a. A header that announces more than it delivers has to be spelled out with H instead.
  return std::string(1, static_cast<char>(type)) + H(Le32(static_cast<uint32_t>(payload.size()))) +
         std::string(payload);
}

// Records every Write call separately, so a test sees whether a message went out
// whole in one call.
class RecWriter : public Writer {
 public:
  Error Write(std::span<const uint8_t> data) override {
    // The bytes are copied, because the span need not outlive the call.
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return Error();
  }
  // The recorded calls joined in order, which is the byte stream a peer would see.
  std::string all() const {
    std::string s;
    for (auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

// Hands out data at most chunk bytes per Read, then fails with end (ErrEOF unless
// told otherwise). Small chunks make every read of a message span several Reads.
class ChunkReader : public Reader {
 public:
  // chunk must be at least 1. With 0, Read would keep returning 0 bytes without moving on, and the
  // end would never be reached.
  ChunkReader(std::string data, size_t chunk, Error end = ErrEOF)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // The end error comes only on a Read made after the last byte was handed out, never together
    // with data, and it repeats on further calls. A reader that got a whole message therefore sees
    // no error until it asks for more.
    if (off_ == data_.size()) return end_;
    // The smallest of three bounds: the caller's room, the chunk and what is left. With chunk 3, a
    // request for 10 bytes gets 3, so the code under test must loop until it has them all.
    size_t n = std::min({buf.size(), chunk_, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  // How far the code under test has read. It lets a test show that a refused message was given up
  // before its payload was touched.
  size_t consumed() const { return off_; }

 private:
  std::string data_;
  size_t chunk_;
  Error end_;
  size_t off_ = 0;
};

// Runs one writer call and returns its bytes, checking on the way that it succeeded and used a
// single Write. The checks are EXPECTs, so after a failure the bytes recorded so far are still
// returned.
std::string Written(const std::function<Error(Writer&)>& write) {
  RecWriter w;
  Error err = write(w);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(w.writes.size(), 1u) << "a message goes out in one write";
  return w.all();
}

// The builders below set the fields of one message type and leave the rest at their defaults. Msg
// and HostMsg compare all fields, so a reader that fills in a field of another type fails the
// comparison too.
Msg HelloMsgV0(std::string pw) {
  Msg m;
  m.Type = TypeHello;
  m.Password = std::move(pw);
  return m;
}
Msg AckMsg(uint32_t seq) {
  Msg m;
  m.Type = TypeAck;
  m.Seq = seq;
  return m;
}
Msg InputMsg(Input in) {
  Msg m;
  m.Type = TypeInput;
  m.Input = in;
  return m;
}
Msg TextMsg(uint64_t op, std::string text) {
  Msg m;
  m.Type = TypeText;
  m.OpID = op;
  m.Text = std::move(text);
  return m;
}
// Msg has no nested hello, so the fields are copied one by one. A field added to HelloV1 must be
// added here as well, or the round trips will not check it.
Msg HelloMsgV1(const HelloV1& h) {
  Msg m;
  m.Type = TypeHello;
  m.Version = h.Version;
  m.Caps = h.Caps;
  m.Password = h.Password;
  m.Name = h.Name;
  return m;
}
HostMsg ReceiptMsg(uint64_t op, uint8_t status) {
  HostMsg m;
  m.Type = TypeReceipt;
  m.OpID = op;
  m.Status = status;
  return m;
}
HostMsg WelcomeMsg(const WelcomeV1& w) {
  HostMsg m;
  m.Type = TypeWelcome;
  m.Welcome = w;
  return m;
}

// The operation ID has eight different bytes, so a swapped byte order shows. NoPosition goes out
// as 00000080, -2 as feffffff and 120 as 78000000, which covers the sign handling of the 32-bit
// fields.
const Input sampleInput{0x1122334455667788ull, KindWheel, NoPosition, -2, 120};
const HelloV1 sampleHello{1, Caps(8), "pw", "box"};
// Caps(3) is CapText with CapWheelH. 1920 is 0x0780 and 1080 is 0x0438, so they appear as 8007 and
// 3804 on the wire.
const WelcomeV1 sampleWelcome{1, Caps(3), 1920, 1080, "h"};

// ---- exact bytes ----

TEST(Wire, ExactBytesOfEachMessage) {
  // Round trips cannot notice a mistake that writer and reader share, so the layout is fixed here
  // as literal bytes. The version-1 hello announces 0x11, which is 17: version 2, caps 8, password
  // length 1 and 2 bytes, name length 1 and 3 bytes. Version-0 text carries its own u16 length,
  // while version-1 text has none and takes it from the frame: 0x0a is 8 bytes of ID and 2 of
  // text.
  const struct {
    const char* name;
    std::function<Error(Writer&)> write;
    std::string want;
  } cases[] = {
      {"v0 hello", [](Writer& w) { return WriteHello(w, "abc"); }, "01 03 616263"},
      {"v0 ack", [](Writer& w) { return WriteAck(w, 0x01020304); }, "02 04030201"},
      {"v0 input", [](Writer& w) { return WriteInput(w, sampleInput); },
       "03 8877665544332211 04 00000080 feffffff 78000000"},
      {"v0 text", [](Writer& w) { return WriteText(w, 5, "h\xC3\xA9"); },
       "04 0500000000000000 0300 68c3a9"},
      {"v0 receipt", [](Writer& w) { return WriteReceipt(w, 7, StatusFailed); },
       "81 0700000000000000 02"},
      {"v1 hello", [](Writer& w) { return WriteHelloV1(w, sampleHello); },
       "01 11000000 0100 0800000000000000 02 7077 03 626f78"},
      {"v1 ack", [](Writer& w) { return WriteAckV1(w, 9); }, "02 04000000 09000000"},
      {"v1 input", [](Writer& w) { return WriteInputV1(w, sampleInput); },
       "03 15000000 8877665544332211 04 00000080 feffffff 78000000"},
      {"v1 text", [](Writer& w) { return WriteTextV1(w, 1, "hi"); },
       "04 0a000000 0100000000000000 6869"},
      {"v1 receipt", [](Writer& w) { return WriteReceiptV1(w, 1, StatusApplied); },
       "81 09000000 0100000000000000 01"},
      {"v1 welcome", [](Writer& w) { return WriteWelcomeV1(w, sampleWelcome); },
       "82 10000000 0100 0300000000000000 8007 3804 01 68"},
      {"v2 clipboard to the host", [](Writer& w) { return WriteClipV2(w, TypeClip, 5, 3, "lo"); },
       "05 0a000000 05000000 03000000 6c6f"},
      {"v2 clipboard to the viewer", [](Writer& w) { return WriteClipV2(w, TypeHostClip, 0x100000, 0, "\xC3"); },
       "83 09000000 00001000 00000000 c3"},
  };
  // The expected string goes through H and back through Hex, which removes the blanks that set its
  // fields apart.
  for (const auto& c : cases) EXPECT_EQ(Hex(Written(c.write)), Hex(H(c.want))) << c.name;
}

// ---- round trips ----

struct ClientCase {
  const char* name;
  std::function<Error(Writer&)> write;
  // What the reader must return. It can differ from what was written, because invalid UTF-8 is
  // repaired on reading.
  Msg want;
};

// Encodes the case once, then decodes it with one-byte Reads and with Reads large enough for the
// whole stream, so the result cannot depend on how the transport cuts the data.
void CheckClientRoundTrip(const ClientCase& c, const std::function<Result<Msg>(Reader&)>& read) {
  const std::string wire = Written(c.write);
  for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
    // The message is sent twice in a row. A reader that takes a byte too many or too few from the
    // first copy then fails on the second.
    ChunkReader r(wire + wire, chunk);
    for (int i = 0; i < 2; ++i) {
      Result<Msg> m = read(r);
      // The comparison below needs a value to dereference. ASSERT returns from this helper and not
      // from the calling test, so the remaining cases still run.
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      EXPECT_EQ(*m, c.want) << c.name;
    }
    // After two messages the stream must be exactly used up, and its end must count as clean.
    EXPECT_TRUE(Is(read(r).error(), ErrEOF)) << c.name;
  }
}

TEST(WireV0, ClientMessagesRoundTrip) {
  // These two sit exactly at MaxPassword and MaxTextV0. The lambdas in the table refer to them, so
  // they must live as long as the table does.
  const std::string pw255(255, 'p');
  const std::string text1024(1024, 't');
  // The reader passes on values it has no name for, such as input kind 255, along with the
  // extremes of the signed fields. In the repair case two bad bytes in a row become one U+FFFD.
  // Its literal is split before "B" because B is a hex digit and would otherwise be read as part
  // of the \xFE escape.
  const ClientCase cases[] = {
      {"hello", [](Writer& w) { return WriteHello(w, "123456"); }, HelloMsgV0("123456")},
      {"hello empty", [](Writer& w) { return WriteHello(w, ""); }, HelloMsgV0("")},
      // The version-0 password is taken as raw bytes, not repaired.
      {"hello raw bytes", [](Writer& w) { return WriteHello(w, "\xFF\xFE"); },
       HelloMsgV0("\xFF\xFE")},
      {"hello longest", [&](Writer& w) { return WriteHello(w, pw255); }, HelloMsgV0(pw255)},
      {"ack", [](Writer& w) { return WriteAck(w, 0xFFFFFFFF); }, AckMsg(0xFFFFFFFF)},
      {"input", [](Writer& w) { return WriteInput(w, sampleInput); }, InputMsg(sampleInput)},
      {"input extremes",
       [](Writer& w) { return WriteInput(w, {~0ull, 255, INT32_MAX, INT32_MIN, -1}); },
       InputMsg({~0ull, 255, INT32_MAX, INT32_MIN, -1})},
      {"text", [](Writer& w) { return WriteText(w, 42, "gr\xC3\xBC\xC3\x9F"); },
       TextMsg(42, "gr\xC3\xBC\xC3\x9F")},
      {"text empty", [](Writer& w) { return WriteText(w, 0, ""); }, TextMsg(0, "")},
      {"text longest", [&](Writer& w) { return WriteText(w, 1, text1024); },
       TextMsg(1, text1024)},
      {"text repaired", [](Writer& w) { return WriteText(w, 3, "A\xFF\xFE" "B"); },
       TextMsg(3, "A\xEF\xBF\xBD" "B")},
  };
  for (const auto& c : cases) CheckClientRoundTrip(c, [](Reader& r) { return ReadMsg(r); });
}

TEST(WireV1, ClientMessagesRoundTrip) {
  // Version 0xFFFF and all 64 capability bits must come back unchanged: the reader carries these
  // values and does not judge them. Password and name have their greatest allowed lengths.
  const HelloV1 longest{0xFFFF, Caps(~0ull), std::string(255, 'p'), std::string(64, 'n')};
  const std::string text4096(4096, 't');
  // Unlike version 0, the framed hello repairs the password as well as the name, so a password of
  // the single byte FF comes back as EF BF BD. An empty text is a valid frame whose payload is
  // just the 8-byte ID.
  const ClientCase cases[] = {
      {"hello", [](Writer& w) { return WriteHelloV1(w, sampleHello); }, HelloMsgV1(sampleHello)},
      {"hello empty strings", [](Writer& w) { return WriteHelloV1(w, HelloV1{1, Caps(), "", ""}); },
       HelloMsgV1(HelloV1{1, Caps(), "", ""})},
      {"hello longest", [&](Writer& w) { return WriteHelloV1(w, longest); },
       HelloMsgV1(longest)},
      {"hello repaired",
       [](Writer& w) { return WriteHelloV1(w, HelloV1{1, Caps(), "\xFF", "A\xFF\xFE" "B"}); },
       HelloMsgV1(HelloV1{1, Caps(), "\xEF\xBF\xBD", "A\xEF\xBF\xBD" "B"})},
      {"ack", [](Writer& w) { return WriteAckV1(w, 77); }, AckMsg(77)},
      {"input", [](Writer& w) { return WriteInputV1(w, sampleInput); }, InputMsg(sampleInput)},
      {"text", [](Writer& w) { return WriteTextV1(w, 9, "hello"); }, TextMsg(9, "hello")},
      {"text empty", [](Writer& w) { return WriteTextV1(w, 9, ""); }, TextMsg(9, "")},
      {"text longest", [&](Writer& w) { return WriteTextV1(w, 2, text4096); },
       TextMsg(2, text4096)},
  };
  for (const auto& c : cases) CheckClientRoundTrip(c, [](Reader& r) { return ReadMsgV1(r); });
}

TEST(Wire, HostMessagesRoundTrip) {
  // A welcome's screen size is not range-checked when it is decoded, so 0xFFFF by 0 must survive.
  // ParsePictureHeader would refuse the same size.
  const WelcomeV1 longest{1, Caps(~0ull), 0xFFFF, 0, std::string(64, 'n')};
  const struct {
    const char* name;
    // Picks the reader. A version-0 receipt has no length field, so the two versions' bytes cannot
    // be read by the same function.
    bool v1;
    std::function<Error(Writer&)> write;
    HostMsg want;
  } cases[] = {
      {"v0 receipt", false, [](Writer& w) { return WriteReceipt(w, ~0ull, StatusApplied); },
       ReceiptMsg(~0ull, StatusApplied)},
      {"v0 receipt odd status", false, [](Writer& w) { return WriteReceipt(w, 3, 200); },
       ReceiptMsg(3, 200)},
      {"v1 receipt", true, [](Writer& w) { return WriteReceiptV1(w, 0x0102030405060708, 2); },
       ReceiptMsg(0x0102030405060708, 2)},
      {"v1 welcome", true, [](Writer& w) { return WriteWelcomeV1(w, sampleWelcome); },
       WelcomeMsg(sampleWelcome)},
      {"v1 welcome longest", true, [&](Writer& w) { return WriteWelcomeV1(w, longest); },
       WelcomeMsg(longest)},
      {"v1 welcome repaired", true,
       [](Writer& w) { return WriteWelcomeV1(w, {1, Caps(), 1, 1, "A\xFF\xFE" "B"}); },
       WelcomeMsg({1, Caps(), 1, 1, "A\xEF\xBF\xBD" "B"})},
  };
  for (const auto& c : cases) {
    const std::string wire = Written(c.write);
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      ChunkReader r(wire, chunk);
      Result<HostMsg> m = c.v1 ? ReadHostMsgV1(r) : ReadHostMsgV0(r);
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      EXPECT_EQ(*m, c.want) << c.name;
      // A second read on the same stream shows that the first took the whole message and nothing
      // is left over.
      EXPECT_TRUE(Is((c.v1 ? ReadHostMsgV1(r) : ReadHostMsgV0(r)).error(), ErrEOF)) << c.name;
    }
  }
  // ReadReceipt returns a plain Receipt and not a HostMsg, so it is checked on its own. Chunks of
  // 3 cut the 10 bytes into 3, 3, 3 and 1.
  ChunkReader r(Written([](Writer& w) { return WriteReceipt(w, 12, 1); }), 3);
  Result<Receipt> rc = ReadReceipt(r);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(*rc, (Receipt{12, 1}));
}

// ---- ends of stream ----

// Each reader over every proper prefix of a valid message: the empty prefix is a clean
// end, every other one a truncated message, whatever the read sizes. Behind a frame
// the reader skips, the stream may end cleanly.
TEST(Wire, EndInsideAMessageIsTruncation) {
  using ReadFn = std::function<Error(Reader&)>;
  // The readers return different result types. Reducing each to its error lets one table cover
  // them all.
  const ReadFn v0 = [](Reader& r) { return ReadMsg(r).error(); };
  const ReadFn v1 = [](Reader& r) { return ReadMsgV1(r).error(); };
  const ReadFn h0 = [](Reader& r) { return ReadHostMsgV0(r).error(); };
  const ReadFn h1 = [](Reader& r) { return ReadHostMsgV1(r).error(); };
  const struct {
    const char* name;
    ReadFn read;
    std::string wire;
    // 0 stands for none, which works because the cutting loop starts at 1. The skipped-frame case
    // has its boundary at 7: a 5-byte header and the payload "zz".
    size_t cleanEnd = 0;  // a prefix length that ends between frames
  } cases[] = {
      {"v0 hello", v0, Written([](Writer& w) { return WriteHello(w, "abc"); })},
      {"v0 ack", v0, Written([](Writer& w) { return WriteAck(w, 1); })},
      {"v0 input", v0, Written([](Writer& w) { return WriteInput(w, sampleInput); })},
      {"v0 text", v0, Written([](Writer& w) { return WriteText(w, 1, "xyz"); })},
      {"v0 receipt", h0, Written([](Writer& w) { return WriteReceipt(w, 1, 1); })},
      {"v1 hello", v1, Written([](Writer& w) { return WriteHelloV1(w, sampleHello); })},
      {"v1 ack", v1, Written([](Writer& w) { return WriteAckV1(w, 1); })},
      {"v1 input", v1, Written([](Writer& w) { return WriteInputV1(w, sampleInput); })},
      {"v1 text", v1, Written([](Writer& w) { return WriteTextV1(w, 1, "xyz"); })},
      {"v1 skipped frame then ack", v1, Frame(9, "zz") + Frame(TypeAck, H("01000000")), 7},
      {"v1 receipt", h1, Written([](Writer& w) { return WriteReceiptV1(w, 1, 1); })},
      {"v1 welcome", h1, Written([](Writer& w) { return WriteWelcomeV1(w, sampleWelcome); })},
  };
  for (const auto& c : cases) {
    // 64 is more than the longest message in the table, so there the cut prefix arrives in a
    // single Read. With 1, each byte comes alone.
    for (size_t chunk : {size_t{1}, size_t{64}}) {
      ChunkReader empty("", chunk);
      Error err = c.read(empty);
      EXPECT_TRUE(err.same(ErrEOF)) << c.name << ": " << err.message();
      // Stops short of the full length, since the whole message would decode without an error.
      for (size_t n = 1; n < c.wire.size(); ++n) {
        ChunkReader r(c.wire.substr(0, n), chunk);
        err = c.read(r);
        // In the skipped-frame case, cuts at 5 and 6 fall inside the unknown frame's payload and
        // are truncations. At 7 that frame is complete and no other has begun, so the end is
        // clean. At 8 the next header has started and it is a truncation again.
        const Error& want = n == c.cleanEnd ? ErrEOF : ErrUnexpectedEOF;
        EXPECT_TRUE(err.same(want)) << c.name << " cut at " << n << ": " << err.message();
      }
    }
  }
}

TEST(Wire, SkippedFramesBeforeTheEndAreACleanEnd) {
  // A viewer-to-host reader passes over the unknown type 9 and also over a receipt, which only
  // travels the other way. The stream then ends between frames, so no message was cut off even
  // though none was returned.
  ChunkReader r(Frame(9, "abc") + Frame(TypeReceipt, H("0100000000000000 01")), 2);
  EXPECT_TRUE(ReadMsgV1(r).error().same(ErrEOF));
}

TEST(Wire, OtherStreamErrorsPassThrough) {
  // Used as the error that ends the stream. Where ErrEOF inside a message turns into
  // ErrUnexpectedEOF, this one must come out as itself, or the caller would take a reset for a
  // short message.
  const Error reset("quic: stream reset by peer");
  const struct {
    const char* name;
    std::function<Error(Reader&)> read;
    // The bytes delivered before the stream fails. They stop before a message, inside a header or
    // inside a payload, because the readers fetch these parts separately.
    std::string data;
  } cases[] = {
      {"v0 before a message", [](Reader& r) { return ReadMsg(r).error(); }, ""},
      {"v0 inside input", [](Reader& r) { return ReadMsg(r).error(); }, H("03 0102")},
      {"v0 inside text bytes", [](Reader& r) { return ReadMsg(r).error(); },
       H("04 0000000000000000 0500 41")},
      {"v0 receipt", [](Reader& r) { return ReadHostMsgV0(r).error(); }, H("81 01")},
      {"v1 inside header", [](Reader& r) { return ReadMsgV1(r).error(); }, H("02 04")},
      {"v1 inside payload", [](Reader& r) { return ReadMsgV1(r).error(); }, H("02 04000000 01")},
      {"v1 host inside payload", [](Reader& r) { return ReadHostMsgV1(r).error(); },
       H("81 09000000")},
  };
  for (const auto& c : cases) {
    ChunkReader r(c.data, 1, reset);
    Error err = c.read(r);
    EXPECT_TRUE(Is(err, reset)) << c.name << ": " << err.message();
  }
}

// ---- errors, in the order the readers check ----

struct ErrCase {
  const char* name;
  std::string data;
  std::string want;  // error text, or empty for success
};

// Reads one message per case and compares the error text, with an empty text standing for success.
// The begin and end pointers let tables of different lengths share one function. Bytes left over
// after the read are not looked at.
void CheckErrors(const ErrCase* begin, const ErrCase* end,
                 const std::function<Error(Reader&)>& read) {
  for (const ErrCase* c = begin; c != end; ++c) {
    ChunkReader r(c->data, 1);
    Error err = read(r);
    EXPECT_EQ(err.message(), c->want) << c->name;
  }
}

TEST(ReadMsg, ErrorsInCheckOrder) {
  // Version 0 has no frame length, so an unknown type cannot be skipped and is an error; that
  // includes 5, the clipboard's type in version 2. The text lengths are little-endian: 0104 is
  // 0x0401, or 1025, one above the limit, and 0004 is 1024.
  const ErrCase cases[] = {
      {"empty stream", "", "EOF"},
      {"type 0", H("00"), "proto: unknown message type"},
      {"type 5", H("05 0000"), "proto: unknown message type"},
      {"a host message", H("81 0100000000000000 01"), "proto: unknown message type"},
      {"hello cut in the password", H("01 05 6162"), "unexpected EOF"},
      // The length is judged before any text byte is awaited.
      {"text of 1025 bytes, none sent", H("04 0100000000000000 0104"), "proto: text too long"},
      {"text of 1024 bytes, none sent", H("04 0100000000000000 0004"), "unexpected EOF"},
      {"text cut in the header", H("04 01000000"), "unexpected EOF"},
      {"text of 1024 bytes", H("04 0100000000000000 0004") + std::string(1024, 'x'), ""},
  };
  CheckErrors(std::begin(cases), std::end(cases), [](Reader& r) { return ReadMsg(r).error(); });

  // The text check happens before anything is read past the length.
  ChunkReader r(H("04 0100000000000000 0104") + "more", 1);
  EXPECT_TRUE(ReadMsg(r).error().same(ErrTextTooLong));
  // 11 is the type byte, the 8-byte ID and the 2-byte length. The four bytes of "more" stay in the
  // stream.
  EXPECT_EQ(r.consumed(), 11u);
}

TEST(ReadReceipt, ErrorsInCheckOrder) {
  const ErrCase cases[] = {
      {"empty stream", "", "EOF"},
      {"receipt", H("81 0100000000000000 01"), ""},
      // All ten bytes are read before the type is judged.
      {"short other message", H("02"), "unexpected EOF"},
      {"other type", H("02 0100000000000000 01"), "proto: unknown message type"},
      {"welcome in version 0", H("82 0100000000000000 01"), "proto: unknown message type"},
  };
  CheckErrors(std::begin(cases), std::end(cases), [](Reader& r) { return ReadReceipt(r).error(); });
  // The same table runs through the HostMsg variant, which must fail in the same order and with
  // the same errors.
  CheckErrors(std::begin(cases), std::end(cases),
              [](Reader& r) { return ReadHostMsgV0(r).error(); });
}

TEST(ReadMsgV1, ErrorsInCheckOrder) {
  // These 10 bytes are complete, so the cases built on them fail or pass on the two
  // length-prefixed strings alone.
  const std::string hdr = H("0100 0000000000000000");  // hello version and caps
  // The frame length is judged before the type, so even a type that would be skipped fails when it
  // announces too much. A password length is one byte and cannot exceed 255, which is why only the
  // name can be too long here. In the "first error wins" case, 0x64 asks for 100 password bytes
  // and 70 follow. The version-1 text limit applies to the payload without its 8-byte ID.
  const ErrCase cases[] = {
      {"empty stream", "", "EOF"},
      {"16385 announced, nothing sent", H("02 01400000"), "proto: control frame too large"},
      {"unknown type too large", H("09 ffffffff"), "proto: control frame too large"},
      {"16384 announced, nothing sent", H("02 00400000"), "unexpected EOF"},
      {"16384 payload", Frame(TypeAck, std::string(16384, 'a')), ""},
      {"hello without caps", Frame(TypeHello, H("0100 00")), "proto: control frame payload too short"},
      {"hello without password", Frame(TypeHello, hdr), "proto: control frame payload too short"},
      {"hello ending after the password", Frame(TypeHello, hdr + H("02 6162")),
       "proto: control frame payload too short"},
      {"hello with empty name", Frame(TypeHello, hdr + H("02 6162 00")), ""},
      {"hello password cut short", Frame(TypeHello, hdr + H("03 6162")),
       "proto: control frame payload too short"},
      {"hello name of 65", Frame(TypeHello, hdr + H("00 41") + std::string(65, 'n')),
       "proto: string field too long"},
      {"hello name of 64", Frame(TypeHello, hdr + H("00 40") + std::string(64, 'n')), ""},
      // The length is judged before the bytes behind it are counted.
      {"hello name of 200 in 2 bytes", Frame(TypeHello, hdr + H("00 c8 6162")),
       "proto: string field too long"},
      // The first failure sticks: the password runs short, so the name's length
      // byte (which would be too long) is never looked at.
      {"first error wins", Frame(TypeHello, hdr + H("64") + std::string(70, '\xC8')),
       "proto: control frame payload too short"},
      {"ack of 3 bytes", Frame(TypeAck, H("010203")), "proto: control frame payload too short"},
      {"input of 20 bytes", Frame(TypeInput, std::string(20, '\0')),
       "proto: control frame payload too short"},
      {"input of 25 bytes", Frame(TypeInput, std::string(25, '\0')), ""},
      {"text of 7 bytes", Frame(TypeText, std::string(7, '\0')),
       "proto: control frame payload too short"},
      {"text of 0 bytes", Frame(TypeText, std::string(8, '\0')), ""},
      {"text of 4096 bytes", Frame(TypeText, std::string(8 + 4096, 't')), ""},
      {"text of 4097 bytes", Frame(TypeText, std::string(8 + 4097, 't')), "proto: text too long"},
  };
  CheckErrors(std::begin(cases), std::end(cases), [](Reader& r) { return ReadMsgV1(r).error(); });
}

// Bytes behind the known fields are ignored: a 25-byte input payload is the
// 21-byte input, and its last 4 bytes change nothing.
TEST(ReadMsgV1, ExtraPayloadBytesAreIgnored) {
  // 21 bytes: ID 7, kind 2, then 10, -10 (f6ffffff) and 1. The same expectation must hold with and
  // without the tail.
  const std::string input = H("0700000000000000 02 0a000000 f6ffffff 01000000");
  for (const std::string& tail : {std::string(), H("deadbeef")}) {
    ChunkReader r(Frame(TypeInput, input + tail) + Frame(TypeAck, H("05000000") + tail), 3);
    Result<Msg> m = ReadMsgV1(r);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, InputMsg({7, KindButtonDown, 10, -10, 1})) << Hex(tail);
    // The next frame must start right behind the tail. If the 4 extra bytes had been left in the
    // stream, they would be read here as a frame header.
    m = ReadMsgV1(r);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, AckMsg(5)) << Hex(tail);
  }
}

TEST(ReadHostMsgV1, ErrorsInCheckOrder) {
  // 14 bytes: version 2, caps 8, width 2 and height 2. Cutting it to 13 in the table leaves half
  // of the height.
  const std::string hdr = H("0100 0b00000000000000 8007 3804");  // welcome up to the name
  // Receipts are judged by a minimum of 9 bytes, so 8 fails and 12 passes with its last 3 ignored.
  // For the name, the limit of 64 and the bytes actually present are separate checks with separate
  // errors.
  const ErrCase cases[] = {
      {"empty stream", "", "EOF"},
      {"16385 announced", H("81 01400000"), "proto: control frame too large"},
      {"receipt of 8 bytes", Frame(TypeReceipt, std::string(8, '\0')),
       "proto: control frame payload too short"},
      {"receipt of 12 bytes", Frame(TypeReceipt, std::string(12, '\0')), ""},
      {"welcome cut in the height", Frame(TypeWelcome, hdr.substr(0, 13)),
       "proto: control frame payload too short"},
      {"welcome without name", Frame(TypeWelcome, hdr), "proto: control frame payload too short"},
      {"welcome with empty name", Frame(TypeWelcome, hdr + H("00")), ""},
      {"welcome name of 65", Frame(TypeWelcome, hdr + H("41") + std::string(65, 'n')),
       "proto: string field too long"},
      {"welcome name cut short", Frame(TypeWelcome, hdr + H("05 4142")),
       "proto: control frame payload too short"},
  };
  CheckErrors(std::begin(cases), std::end(cases),
              [](Reader& r) { return ReadHostMsgV1(r).error(); });
}

TEST(ReadFrame, OversizeKeepsTheTypeAndReadsNoPayload) {
  // Announces 16385 bytes and has 100 waiting, so a reader that started on the payload would show
  // up in consumed().
  ChunkReader r(H("7f 01400000") + std::string(100, 'x'), 1);
  ControlFrame f;
  // Leftovers from an earlier frame. They must be gone after the failure, so that a caller cannot
  // take them for the refused frame's payload.
  f.Payload.assign(3, 1);
  Error err = ReadFrame(r, f);
  EXPECT_TRUE(err.same(ErrFrameTooLarge));
  EXPECT_EQ(f.Type, 0x7f);
  EXPECT_THAT(f.Payload, IsEmpty());
  EXPECT_EQ(r.consumed(), FrameHeaderSize);

  // The same ControlFrame is used again for a 3-byte and then an empty payload. The buffer must
  // shrink to the new length and not keep the x, y, z of the frame before.
  ChunkReader ok(Frame(0x7f, "xyz") + Frame(1, ""), 2);
  ASSERT_TRUE(ReadFrame(ok, f).ok());
  EXPECT_EQ(f.Type, 0x7f);
  EXPECT_THAT(f.Payload, ElementsAre('x', 'y', 'z'));
  ASSERT_TRUE(ReadFrame(ok, f).ok());
  EXPECT_EQ(f.Type, 1);
  EXPECT_THAT(f.Payload, IsEmpty());
}

// ---- unknown frames ----

TEST(ReadMsgV1, SkipsFramesItDoesNotKnow) {
  // The welcome has an empty payload, which would be too short if it were decoded. That the read
  // succeeds shows that skipped frames are dropped without being parsed.
  const std::string wire = Frame(TypeAck, H("01000000")) + Frame(9, "whatever") + Frame(0, "") +
                           Frame(TypeReceipt, H("0100000000000000 01")) +
                           Frame(TypeWelcome, "") + Frame(TypeAck, H("02000000"));
  ChunkReader r(wire, 3);
  Result<Msg> a = ReadMsgV1(r);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, AckMsg(1));
  // This one call has to pass four frames, of types 9, 0, TypeReceipt and TypeWelcome, before it
  // reaches the second ack.
  Result<Msg> b = ReadMsgV1(r);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*b, AckMsg(2));
  EXPECT_TRUE(ReadMsgV1(r).error().same(ErrEOF));
}

TEST(ReadHostMsgV1, SkipsFramesItDoesNotKnow) {
  // 0x83 is the host's clipboard frame, which version 1 does not know. Its 6 bytes are fewer than
  // a clipboard header, so decoding it instead of skipping it would fail.
  const std::string wire = Frame(TypeHello, "") + Frame(0x83, "future") +
                           Frame(TypeReceipt, H("0500000000000000 02"));
  ChunkReader r(wire, 4);
  Result<HostMsg> m = ReadHostMsgV1(r);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, ReceiptMsg(5, 2));
}

// ---- version 2 ----

Msg ClipMsg(uint32_t total, uint32_t offset, std::string bytes) {
  Msg m;
  m.Type = TypeClip;
  // The braces fill ClipPiece in declaration order: Total, Offset, Bytes. Swapping the first two
  // would still compile.
  m.Clip = {total, offset, std::move(bytes)};
  return m;
}
HostMsg HostClipMsg(uint32_t total, uint32_t offset, std::string bytes) {
  HostMsg m;
  m.Type = TypeHostClip;
  m.Clip = {total, offset, std::move(bytes)};
  return m;
}

// Version 2 reads everything version 1 reads, and the clipboard's pieces as raw
// bytes: a piece may end inside a character, so nothing is repaired here.
TEST(WireV2, ClientMessagesRoundTrip) {
  // 16376 bytes, which together with the 8-byte piece header fill a frame to exactly
  // MaxFramePayload.
  const std::string longest(MaxClipPiece, 'c');
  // The reader returns total and offset as sent, even ~0u for both, which is far above MaxClipText
  // and leaves no room for the piece. Code that joins pieces has to check them itself before it
  // relies on them.
  const ClientCase cases[] = {
      {"hello", [](Writer& w) { return WriteHelloV1(w, sampleHello); }, HelloMsgV1(sampleHello)},
      {"text", [](Writer& w) { return WriteTextV1(w, 9, "hello"); }, TextMsg(9, "hello")},
      {"clipboard piece", [](Writer& w) { return WriteClipV2(w, TypeClip, 7, 0, "abc"); }, ClipMsg(7, 0, "abc")},
      {"clipboard piece cut in a character", [](Writer& w) { return WriteClipV2(w, TypeClip, 2, 0, "\xC3"); },
       ClipMsg(2, 0, "\xC3")},
      {"clipboard longest piece", [&](Writer& w) { return WriteClipV2(w, TypeClip, ~0u, ~0u, longest); },
       ClipMsg(~0u, ~0u, longest)},
      {"clipboard empty piece", [](Writer& w) { return WriteClipV2(w, TypeClip, 0, 0, ""); }, ClipMsg(0, 0, "")},
  };
  for (const auto& c : cases) CheckClientRoundTrip(c, [](Reader& r) { return ReadMsgV2(r); });
}

TEST(WireV2, HostMessagesRoundTrip) {
  // The second byte of the clipboard piece is zero, so its length is given explicitly; built from
  // the bare literal, the string would end before that byte. FF is not valid UTF-8 and must come
  // back as it is.
  const struct {
    const char* name;
    std::function<Error(Writer&)> write;
    HostMsg want;
  } cases[] = {
      {"receipt", [](Writer& w) { return WriteReceiptV1(w, 4, StatusApplied); }, ReceiptMsg(4, StatusApplied)},
      {"welcome", [](Writer& w) { return WriteWelcomeV1(w, sampleWelcome); }, WelcomeMsg(sampleWelcome)},
      {"clipboard piece", [](Writer& w) { return WriteClipV2(w, TypeHostClip, 9, 4, std::string_view("\xFF\x00", 2)); },
       HostClipMsg(9, 4, std::string("\xFF\x00", 2))},
  };
  for (const auto& c : cases) {
    const std::string wire = Written(c.write);
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      ChunkReader r(wire, chunk);
      Result<HostMsg> m = ReadHostMsgV2(r);
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      EXPECT_EQ(*m, c.want) << c.name;
      EXPECT_TRUE(Is(ReadHostMsgV2(r).error(), ErrEOF)) << c.name;
    }
  }
}

TEST(WireV2, ClipboardErrorsInCheckOrder) {
  // One byte above the longest piece makes a payload of 16385, so the general frame limit stops it
  // before the clipboard header is considered. A skipped frame leaves the stream at a clean end,
  // hence the expected "EOF".
  const ErrCase toHost[] = {
      {"header of 7 bytes", Frame(TypeClip, std::string(7, '\0')), "proto: control frame payload too short"},
      {"header alone", Frame(TypeClip, std::string(8, '\0')), ""},
      {"longest piece", Frame(TypeClip, std::string(8 + MaxClipPiece, 'c')), ""},
      {"frame over the limit", Frame(TypeClip, std::string(8 + MaxClipPiece + 1, 'c')),
       "proto: control frame too large"},
      // The other direction's frame is skipped like any frame this reader does not know.
      {"the host's frame", Frame(TypeHostClip, std::string(9, 'c')), "EOF"},
  };
  CheckErrors(std::begin(toHost), std::end(toHost), [](Reader& r) { return ReadMsgV2(r).error(); });
  // The mirror image for the viewer's side: the two readers accept different type bytes for the
  // same payload layout.
  const ErrCase toViewer[] = {
      {"header of 7 bytes", Frame(TypeHostClip, std::string(7, '\0')), "proto: control frame payload too short"},
      {"header alone", Frame(TypeHostClip, std::string(8, '\0')), ""},
      {"the viewer's frame", Frame(TypeClip, std::string(9, 'c')), "EOF"},
  };
  CheckErrors(std::begin(toViewer), std::end(toViewer), [](Reader& r) { return ReadHostMsgV2(r).error(); });

  // The writer refuses a piece that is one byte too long before anything reaches the stream. A
  // partly written frame would leave the peer waiting for the rest of it.
  RecWriter w;
  EXPECT_TRUE(WriteClipV2(w, TypeClip, 1, 0, std::string(MaxClipPiece + 1, 'c')).same(ErrFrameTooLarge));
  EXPECT_THAT(w.writes, IsEmpty());
}

// Versions 0 and 1 never carry the clipboard: their readers pass its frames by.
TEST(WireV2, EarlierVersionsSkipTheClipboard) {
  // A complete, valid clipboard frame of 16 bytes: 5 of header, 8 of total and offset, 3 of text.
  // The version-1 reader must step over all of it to find the ack behind.
  const std::string clip = Written([](Writer& w) { return WriteClipV2(w, TypeClip, 3, 0, "abc"); });
  ChunkReader r(clip + Frame(TypeAck, H("01000000")), 2);
  Result<Msg> m = ReadMsgV1(r);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, AckMsg(1));
  // The same check in the other direction, with the host's frame type and the viewer's reader.
  const std::string hostClip = Written([](Writer& w) { return WriteClipV2(w, TypeHostClip, 3, 0, "abc"); });
  ChunkReader h(hostClip + Frame(TypeReceipt, H("0500000000000000 02")), 2);
  Result<HostMsg> hm = ReadHostMsgV1(h);
  ASSERT_TRUE(hm.ok()) << hm.error().message();
  EXPECT_EQ(*hm, ReceiptMsg(5, 2));
}

// ---- writer limits ----

TEST(Wire, WriterLimitsAtTheBoundary) {
  // Each limit has a string that just fits and one that is a byte longer. The lengths are plain
  // numbers and not the header's constants, so changing a constant makes a case here fail.
  const std::string pw255(255, 'p'), pw256(256, 'p'), n64(64, 'n'), n65(65, 'n');
  const std::string t1024(1024, 't'), t1025(1025, 't'), t4096(4096, 't'), t4097(4097, 't');
  const std::string p16384(16384, 'x'), p16385(16385, 'x');
  // When password and name are both too long, the password's error is the one reported. The frame
  // cases use type 9, since WriteFrame takes any type and checks nothing but the payload's size.
  const struct {
    const char* name;
    std::function<Error(Writer&)> write;
    std::string want;  // error text, or empty
  } cases[] = {
      {"v0 password 255", [&](Writer& w) { return WriteHello(w, pw255); }, ""},
      {"v0 password 256", [&](Writer& w) { return WriteHello(w, pw256); }, "proto: password too long"},
      {"v1 password 255", [&](Writer& w) { return WriteHelloV1(w, {1, Caps(), pw255, n64}); }, ""},
      {"v1 password 256", [&](Writer& w) { return WriteHelloV1(w, {1, Caps(), pw256, ""}); },
       "proto: password too long"},
      {"v1 hello name 65", [&](Writer& w) { return WriteHelloV1(w, {1, Caps(), "", n65}); },
       "proto: name too long"},
      {"v1 password before name", [&](Writer& w) { return WriteHelloV1(w, {1, Caps(), pw256, n65}); },
       "proto: password too long"},
      {"v1 welcome name 64", [&](Writer& w) { return WriteWelcomeV1(w, {1, Caps(), 1, 1, n64}); }, ""},
      {"v1 welcome name 65", [&](Writer& w) { return WriteWelcomeV1(w, {1, Caps(), 1, 1, n65}); },
       "proto: name too long"},
      {"v0 text 1024", [&](Writer& w) { return WriteText(w, 1, t1024); }, ""},
      {"v0 text 1025", [&](Writer& w) { return WriteText(w, 1, t1025); }, "proto: text too long"},
      {"v1 text 4096", [&](Writer& w) { return WriteTextV1(w, 1, t4096); }, ""},
      {"v1 text 4097", [&](Writer& w) { return WriteTextV1(w, 1, t4097); }, "proto: text too long"},
      {"frame 16384", [&](Writer& w) { return WriteFrame(w, 9, AsBytes(p16384)); }, ""},
      {"frame 16385", [&](Writer& w) { return WriteFrame(w, 9, AsBytes(p16385)); },
       "proto: control frame too large"},
  };
  for (const auto& c : cases) {
    RecWriter w;
    EXPECT_EQ(c.write(w).message(), c.want) << c.name;
    // Exactly one Write on success and none on failure: a limit must be checked before the first
    // byte goes out, because bytes already on the stream cannot be taken back.
    EXPECT_EQ(w.writes.size(), c.want.empty() ? 1u : 0u) << c.name << ": written on failure";
  }
}

TEST(Wire, WriteErrorsPassThrough) {
  // A stream on which every write fails. One unframed and one framed writer are tried, and both
  // must hand back the stream's own error unchanged.
  struct Broken : Writer {
    Error err{"quic: stream closed"};
    Error Write(std::span<const uint8_t>) override { return err; }
  } w;
  EXPECT_TRUE(WriteAck(w, 1).same(w.err));
  EXPECT_TRUE(WriteTextV1(w, 1, "x").same(w.err));
}

// ---- text repair ----

TEST(ToValidUTF8, ReplacesEachInvalidRunOnce) {
  // A run is counted in bytes that belong to no valid character, not in attempted characters: the
  // 4 bytes F4 90 80 80 give one U+FFFD, and so do the 2 bytes E2 82 before "A". A valid U+FFFD
  // already in the text ends no run and joins none, so EF BF BD FF gives two. A zero byte is valid
  // and stays, which is why that case passes its length of 3.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"A\xFF\xFE" "B", "A\xEF\xBF\xBD" "B"},
      {"\xFF" "A\xFF", "\xEF\xBF\xBD" "A\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                       // cut short at the end
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},             // cut short, then ASCII
      {"\xC0\xAF", "\xEF\xBF\xBD"},                     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},                 // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD"},             // beyond U+10FFFF
      {"\xEF\xBF\xBD\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // a real U+FFFD stays
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Both sides are compared as hex, so a failure shows the exact bytes and not text that may not
  // be printable.
  for (const auto& c : cases) EXPECT_EQ(Hex(ToValidUTF8(c.in)), Hex(c.want)) << Hex(c.in);
}

// ---- capabilities ----

TEST(Caps, NamesInBitOrder) {
  EXPECT_THAT(Caps(0).Names(), IsEmpty());
  // 0x2B is 1 + 2 + 8 + 32, so bits 0, 1, 3 and 5 are set and the names for bits 2 and 4 must be
  // absent.
  EXPECT_THAT(Caps(0x2B).Names(), ElementsAre("text", "wheelh", "cursor", "clip-from-viewer"));
  EXPECT_THAT(Caps(0xF).Names(), ElementsAre("text", "wheelh", "resize", "cursor"));
  // Bits 4, 6 and 63, given in descending order and listed in ascending order. Bit 6 is the first
  // without a name, and bit 63 checks that the whole width is covered.
  EXPECT_THAT(Caps(1ull << 63 | 1ull << 6 | 1ull << 4).Names(), ElementsAre("clip-to-viewer", "bit6", "bit63"));
  EXPECT_EQ((CapClipToViewer | CapClipFromViewer).bits, 0x30u);
  EXPECT_TRUE((CapText | CapCursor).Has(CapCursor));
  // Has asks for all the bits of its argument. CapText shares one bit with the pair but lacks
  // CapWheelH, so the answer is false.
  EXPECT_FALSE(CapText.Has(CapText | CapWheelH));
}

// ---- picture header ----

TEST(PictureHeader, ParsesAndChecksTheSize) {
  // The side limit and the area limit are separate. 16384 by 2048 is 33554432 pixels, exactly
  // MaxPictureArea, and one more row is too much although both sides are allowed. 16385 by 1 has a
  // tiny area and fails on its width alone. Both orientations are tried, so the limits must treat
  // width and height alike.
  const struct {
    const char* name;
    std::string data;
    std::string want;  // error text, or empty
    // Looked at only when the parse succeeds; the failing cases leave it at its defaults.
    PictureHeader h;
  } cases[] = {
      {"empty", "", "proto: short frame header", {}},
      {"7 bytes", H("01000000 0100 01"), "proto: short frame header", {}},
      {"1 by 1", H("01000000 0100 0100"), "", {1, 1, 1}},
      {"with payload", H("ffffffff 8007 3804 0102"), "", {0xFFFFFFFF, 1920, 1080}},
      {"16384 by 2048", H("05000000 0040 0008"), "", {5, 16384, 2048}},
      {"16384 by 2049", H("05000000 0040 0108"), "proto: frame size out of range", {}},
      {"2048 by 16384", H("05000000 0008 0040"), "", {5, 2048, 16384}},
      {"zero width", H("05000000 0000 0100"), "proto: frame size out of range", {}},
      {"zero height", H("05000000 0100 0000"), "proto: frame size out of range", {}},
      {"16385 wide", H("05000000 0140 0100"), "proto: frame size out of range", {}},
      {"65535 high", H("05000000 0100 ffff"), "proto: frame size out of range", {}},
  };
  for (const auto& c : cases) {
    Result<PictureHeader> h = ParsePictureHeader(AsBytes(c.data));
    EXPECT_EQ(h.error().message(), c.want) << c.name;
    if (h.ok()) {
      EXPECT_EQ(*h, c.h) << c.name;
      // Encoding the expected header must give back the first 8 bytes of the input. The cut to 8
      // matters for the "with payload" case, whose two further bytes are not part of the header.
      auto enc = EncodePictureHeader(c.h);
      EXPECT_EQ(Hex({reinterpret_cast<const char*>(enc.data()), enc.size()}), Hex(c.data.substr(0, 8)))
          << c.name;
    }
  }
  // The short header is recognised by identity, even wrapped.
  EXPECT_TRUE(Is(Wrap(ParsePictureHeader({}).error(), "remote"), ErrShortHeader));
}

}  // namespace
}  // namespace vl::proto
