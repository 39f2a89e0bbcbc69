/*
 * Turns the messages between viewer and host into little-endian bytes on a stream and back, for
 * three protocol versions. A version 0 message is a type byte and a layout known from the type;
 * version 1 wraps messages in frames with a type and a length, and version 2 adds clip messages to
 * the same frames. Writers check the size limits, build the message in a msgBuf and send it in one
 * write, while frame readers fetch a whole payload and decode it through the fields cursor.
 * Nothing is remembered between calls, so the caller must pick the functions of the agreed
 * version.
 */
#include "proto/proto.h"

#include <fmt/format.h>

#include "base/endian.h"
#include "base/format.h"

namespace vl::proto {

// Gives an empty text for an applied input and a general one for a status without a case of its
// own, so the result is never null. The texts are literals and need no freeing.
const char* StatusReason(uint8_t status) {
  switch (status) {
    case StatusApplied: return "";
    case StatusNoKey: return "the host's keyboard has no key for it";
    case StatusNotActive: return "another viewer has the host's input";
    case StatusBlocked: return "the host blocks that key combination";
    case StatusTooManyHeld: return "too many keys or buttons are held down";
    case StatusCannotType: return "the host cannot type text";
    default: return "the host could not apply it (its log says why)";
  }
}

const Error ErrUnknownType = Error::Sentinel("proto: unknown message type");
const Error ErrTextTooLong = Error::Sentinel("proto: text too long");
const Error ErrPasswordTooLong = Error::Sentinel("proto: password too long");
const Error ErrNameTooLong = Error::Sentinel("proto: name too long");
const Error ErrStringTooLong = Error::Sentinel("proto: string field too long");
const Error ErrFrameTooLarge = Error::Sentinel("proto: control frame too large");
const Error ErrPayloadTooShort = Error::Sentinel("proto: control frame payload too short");
const Error ErrShortHeader = Error::Sentinel("proto: short frame header");
const Error ErrFrameSize = Error::Sentinel("proto: frame size out of range");

namespace {

// Builds one message in memory so it can go out in a single write.
class msgBuf {
 public:
  explicit msgBuf(size_t reserve) { b_.reserve(reserve); }
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void i32(int32_t v) { put(static_cast<uint32_t>(v), 4); }
  void bytes(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  // A version-1 string field: one length byte, then the bytes (caller checked n <= 255).
  void str(std::string_view s) {
    // The cast keeps the low 8 bits: a size of 300 would be written as 44 with all 300 bytes
    // behind it, and the reader would take the rest for the next field.
    u8(static_cast<uint8_t>(s.size()));
    bytes(s);
  }
  std::vector<uint8_t>& data() { return b_; }

 private:
  // Appends the low n bytes of v, lowest first: put(0x0102, 2) adds 02 01.
  void put(uint64_t v, int n) {
    const size_t at = b_.size();
    b_.resize(at + static_cast<size_t>(n));
    StoreLE(b_.data() + at, v, n);
  }
  std::vector<uint8_t> b_;
};

// Reads the rest of a message whose first byte has already arrived: an end of
// stream here truncates the message rather than ending the stream cleanly.
Error readRest(Reader& r, std::span<uint8_t> buf) {
  Error err = ReadFull(r, buf);
  if (err && Is(err, ErrEOF)) return ErrUnexpectedEOF;
  return err;
}

// A version-1 frame under construction: the 5 header bytes come first and the
// length is filled in once the payload is complete.
msgBuf frameBuf(uint8_t type, size_t payloadReserve) {
  msgBuf b(FrameHeaderSize + payloadReserve);
  b.u8(type);
  b.u32(0);
  return b;
}

// Fills in the length and sends. The buffer must come from frameBuf, because the length is the
// size less the 5 header bytes and overwrites bytes 1 to 4. An ack, for example, is 9 bytes long,
// so its length field becomes 4.
Error sendFrame(Writer& w, msgBuf& b) {
  std::vector<uint8_t>& d = b.data();
  const size_t n = d.size() - FrameHeaderSize;
  if (n > MaxFramePayload) return ErrFrameTooLarge;
  StoreLE32(d.data() + 1, static_cast<uint32_t>(n));
  return w.Write(d);
}

// The field cursor over a version-1 payload. The first failure sticks: every later
// take yields zero or empty, so a decoder can take all its fields and look once.
class fields {
 public:
  // Keeps a view, not a copy, so the payload must outlive the cursor.
  explicit fields(std::span<const uint8_t> p) : rest_(p) {}

  uint8_t u8() {
    const uint8_t* p = take(1);
    return p ? p[0] : 0;
  }
  uint16_t u16() {
    const uint8_t* p = take(2);
    return p ? LoadLE16(p) : 0;
  }
  uint32_t u32() {
    const uint8_t* p = take(4);
    return p ? LoadLE32(p) : 0;
  }
  uint64_t u64() {
    const uint8_t* p = take(8);
    return p ? LoadLE64(p) : 0;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }

  // A string field: a length byte n, then n bytes, repaired to valid UTF-8.
  std::string str(size_t max) {
    if (err_) return {};
    if (rest_.empty()) {
      err_ = ErrPayloadTooShort;
      return {};
    }
    const size_t n = rest_[0];
    // Compared with the limit before the bytes are looked for, so a field that is both too long
    // and cut off is reported as too long.
    if (n > max) {
      err_ = ErrStringTooLong;
      return {};
    }
    // The subtraction cannot wrap, since an empty rest was handled above. With 03 61 62 left, n is
    // 3 but 2 bytes follow, so the field is too short.
    if (rest_.size() - 1 < n) {
      err_ = ErrPayloadTooShort;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(rest_.data() + 1), n);
    rest_ = rest_.subspan(1 + n);
    // The repair makes a copy, which may be longer than max: one bad byte becomes the three bytes
    // of the replacement character.
    return ToValidUTF8(s);
  }

  // Everything that is left (empty once an error is set).
  std::span<const uint8_t> remaining() {
    if (err_) return {};
    // Empties the cursor, so this has to be the last take: a field read after it would fail as too
    // short.
    auto r = rest_;
    rest_ = {};
    return r;
  }

  void fail(const Error& e) {
    if (!err_) err_ = e;
  }
  const Error& err() const { return err_; }

 private:
  const uint8_t* take(size_t n) {
    if (err_) return nullptr;
    if (rest_.size() < n) {
      err_ = ErrPayloadTooShort;
      return nullptr;
    }
    const uint8_t* p = rest_.data();
    rest_ = rest_.subspan(n);
    return p;
  }

  std::span<const uint8_t> rest_;
  Error err_;
};

// Reads 21 bytes without a bounds check, so the caller must have them all: the op id at 0, the
// kind at 8, then X, Y and Arg at 9, 13 and 17. putInput writes the same order.
Input decodeInput(const uint8_t* p) {
  Input in;
  in.OpID = LoadLE64(p);
  in.Kind = p[8];
  in.X = static_cast<int32_t>(LoadLE32(p + 9));
  in.Y = static_cast<int32_t>(LoadLE32(p + 13));
  in.Arg = static_cast<int32_t>(LoadLE32(p + 17));
  return in;
}

void putInput(msgBuf& b, const Input& in) {
  b.u64(in.OpID);
  b.u8(in.Kind);
  b.i32(in.X);
  b.i32(in.Y);
  b.i32(in.Arg);
}

std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Takes the fields in the order in which the version 1 writers put them and looks for an error
// once, at the end. Bytes left over after a hello, an ack or an input are ignored, so a longer
// payload still decodes.
Result<Msg> decodeMsgV1(uint8_t type, std::span<const uint8_t> payload) {
  fields f(payload);
  Msg m;
  m.Type = type;
  switch (type) {
    case TypeHello:
      m.Version = f.u16();
      m.Caps = Caps(f.u64());
      m.Password = f.str(MaxPassword);
      m.Name = f.str(MaxName);
      break;
    case TypeAck:
      m.Seq = f.u32();
      break;
    case TypeInput:
      m.Input.OpID = f.u64();
      m.Input.Kind = f.u8();
      m.Input.X = f.i32();
      m.Input.Y = f.i32();
      m.Input.Arg = f.i32();
      break;
    case TypeText: {
      m.OpID = f.u64();
      // The text has no length of its own: it is what the frame holds after the 8 bytes of the op
      // id, and may be empty.
      auto text = f.remaining();
      if (text.size() > MaxTextV1) {
        f.fail(ErrTextTooLong);
      } else {
        m.Text = ToValidUTF8(asText(text));
      }
      break;
    }
    default:
      return ErrUnknownType;
  }
  if (f.err()) return f.err();
  return m;
}

// The piece header and the piece, kept as raw bytes.
ClipPiece decodeClip(fields& f) {
  ClipPiece c;
  c.Total = f.u32();
  c.Offset = f.u32();
  // Not repaired to valid UTF-8 as a text is: a piece may end in the middle of a character, and
  // the repair would damage both halves.
  const std::string_view piece = asText(f.remaining());
  c.Bytes.assign(piece.begin(), piece.end());
  return c;
}

Result<HostMsg> decodeHostMsgV1(uint8_t type, std::span<const uint8_t> payload) {
  fields f(payload);
  HostMsg m;
  m.Type = type;
  switch (type) {
    case TypeReceipt:
      m.OpID = f.u64();
      m.Status = f.u8();
      break;
    case TypeWelcome:
      m.Welcome.Version = f.u16();
      m.Welcome.Caps = Caps(f.u64());
      m.Welcome.W = f.u16();
      m.Welcome.H = f.u16();
      m.Welcome.Name = f.str(MaxName);
      break;
    default:
      return ErrUnknownType;
  }
  if (f.err()) return f.err();
  return m;
}

}  // namespace

// ---- Caps ----

std::vector<std::string> Caps::Names() const {
  // The position in this list is the bit number, so a new name belongs at the end, under the next
  // bit.
  static const char* const named[] = {"text", "wheelh", "resize", "cursor", "clip-to-viewer", "clip-from-viewer"};
  constexpr int nNamed = sizeof named / sizeof named[0];
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    // The shift binds tighter than the mask, so this tests bit i. With bits 0 and 9 set the result
    // is "text" and "bit9", lowest bit first.
    if (!(bits >> i & 1)) continue;
    out.push_back(i < nNamed ? std::string(named[i]) : fmt::format("bit{}", i));
  }
  return out;
}

// ---- Version 0 ----

Error WriteHello(Writer& w, std::string_view password) {
  if (password.size() > MaxPassword) return ErrPasswordTooLong;
  msgBuf b(2 + password.size());
  b.u8(TypeHello);
  b.u8(static_cast<uint8_t>(password.size()));
  b.bytes(password);
  return w.Write(b.data());
}

Error WriteAck(Writer& w, uint32_t seq) {
  msgBuf b(5);
  b.u8(TypeAck);
  b.u32(seq);
  return w.Write(b.data());
}

Error WriteInput(Writer& w, const Input& in) {
  msgBuf b(22);
  b.u8(TypeInput);
  putInput(b, in);
  return w.Write(b.data());
}

Error WriteText(Writer& w, uint64_t opID, std::string_view text) {
  // The length goes out in 16 bits, so the limit must not exceed 65535, or the cast below would
  // cut it.
  if (text.size() > MaxTextV0) return ErrTextTooLong;
  msgBuf b(11 + text.size());
  b.u8(TypeText);
  b.u64(opID);
  b.u16(static_cast<uint16_t>(text.size()));
  b.bytes(text);
  return w.Write(b.data());
}

// Reads the type byte with ReadFull, so a stream that ends between two messages gives ErrEOF,
// while an end inside a message gives ErrUnexpectedEOF through readRest. Version 0 carries no
// overall length, so an unknown type cannot be skipped and is an error.
Result<Msg> ReadMsg(Reader& r) {
  uint8_t type = 0;
  if (Error err = ReadFull(r, {&type, 1})) return err;
  Msg m;
  m.Type = type;
  switch (type) {
    case TypeHello: {
      uint8_t n = 0;
      if (Error err = readRest(r, {&n, 1})) return err;
      m.Password.resize(n);
      if (Error err = readRest(r, {reinterpret_cast<uint8_t*>(m.Password.data()), n})) return err;
      return m;
    }
    case TypeAck: {
      uint8_t b[4];
      if (Error err = readRest(r, b)) return err;
      m.Seq = LoadLE32(b);
      return m;
    }
    case TypeInput: {
      uint8_t b[21];
      if (Error err = readRest(r, b)) return err;
      m.Input = decodeInput(b);
      return m;
    }
    case TypeText: {
      uint8_t b[10];
      if (Error err = readRest(r, b)) return err;
      m.OpID = LoadLE64(b);
      const size_t n = LoadLE16(b + 8);
      // Checked before the bytes are read, so a bad length costs nothing.
      if (n > MaxTextV0) return ErrTextTooLong;
      std::string raw(n, '\0');
      if (Error err = readRest(r, {reinterpret_cast<uint8_t*>(raw.data()), n})) return err;
      m.Text = ToValidUTF8(raw);
      return m;
    }
    default:
      return ErrUnknownType;
  }
}

Error WriteReceipt(Writer& w, uint64_t opID, uint8_t status) {
  msgBuf b(10);
  b.u8(TypeReceipt);
  b.u64(opID);
  b.u8(status);
  return w.Write(b.data());
}

// Receipts are the one message a version 0 host sends here, so all 10 bytes are read in one go and
// the type is checked afterwards.
Result<Receipt> ReadReceipt(Reader& r) {
  uint8_t b[10];
  if (Error err = ReadFull(r, b)) return err;
  if (b[0] != TypeReceipt) return ErrUnknownType;
  return Receipt{LoadLE64(b + 1), b[9]};
}

Result<HostMsg> ReadHostMsgV0(Reader& r) {
  Result<Receipt> rc = ReadReceipt(r);
  if (!rc) return rc.error();
  HostMsg m;
  m.Type = TypeReceipt;
  m.OpID = rc->OpID;
  m.Status = rc->Status;
  return m;
}

// ---- Version 1 ----

Error WriteFrame(Writer& w, uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > MaxFramePayload) return ErrFrameTooLarge;
  msgBuf b = frameBuf(type, payload.size());
  b.bytes(asText(payload));
  return sendFrame(w, b);
}

Error ReadFrame(Reader& r, ControlFrame& f) {
  uint8_t h[FrameHeaderSize];
  if (Error err = ReadFull(r, h)) return err;
  f.Type = h[0];
  const uint32_t n = LoadLE32(h + 1);
  // Checked before allocating: the length comes from the peer.
  if (n > MaxFramePayload) {
    // Drops the payload of an earlier frame, which the read loops leave in f. The oversized
    // payload stays unread in the stream, so no further frame can be read after this error.
    f.Payload.clear();
    return ErrFrameTooLarge;
  }
  f.Payload.resize(n);
  return readRest(r, f.Payload);
}

Error WriteHelloV1(Writer& w, const HelloV1& h) {
  if (h.Password.size() > MaxPassword) return ErrPasswordTooLong;
  if (h.Name.size() > MaxName) return ErrNameTooLong;
  msgBuf b = frameBuf(TypeHello, 12 + h.Password.size() + h.Name.size());
  b.u16(h.Version);
  b.u64(h.Caps.bits);
  b.str(h.Password);
  b.str(h.Name);
  return sendFrame(w, b);
}

Error WriteAckV1(Writer& w, uint32_t seq) {
  msgBuf b = frameBuf(TypeAck, 4);
  b.u32(seq);
  return sendFrame(w, b);
}

Error WriteInputV1(Writer& w, const Input& in) {
  msgBuf b = frameBuf(TypeInput, 21);
  putInput(b, in);
  return sendFrame(w, b);
}

Error WriteTextV1(Writer& w, uint64_t opID, std::string_view text) {
  if (text.size() > MaxTextV1) return ErrTextTooLong;
  msgBuf b = frameBuf(TypeText, 8 + text.size());
  b.u64(opID);
  b.bytes(text);
  return sendFrame(w, b);
}

Error WriteWelcomeV1(Writer& w, const WelcomeV1& wel) {
  if (wel.Name.size() > MaxName) return ErrNameTooLong;
  msgBuf b = frameBuf(TypeWelcome, 15 + wel.Name.size());
  b.u16(wel.Version);
  b.u64(wel.Caps.bits);
  b.u16(wel.W);
  b.u16(wel.H);
  b.str(wel.Name);
  return sendFrame(w, b);
}

Error WriteReceiptV1(Writer& w, uint64_t opID, uint8_t status) {
  msgBuf b = frameBuf(TypeReceipt, 9);
  b.u64(opID);
  b.u8(status);
  return sendFrame(w, b);
}

// One frame buffer serves the whole loop, so skipped frames reuse its memory. A known type with a
// malformed payload is returned as an error, not skipped. The range test relies on the types from
// hello to text being consecutive.
Result<Msg> ReadMsgV1(Reader& r) {
  ControlFrame f;
  for (;;) {
    if (Error err = ReadFrame(r, f)) return err;
    // Frame types this reader does not know are skipped: later revisions add
    // messages that way.
    if (f.Type >= TypeHello && f.Type <= TypeText) return decodeMsgV1(f.Type, f.Payload);
  }
}

Result<HostMsg> ReadHostMsgV1(Reader& r) {
  ControlFrame f;
  for (;;) {
    if (Error err = ReadFrame(r, f)) return err;
    if (f.Type == TypeReceipt || f.Type == TypeWelcome) return decodeHostMsgV1(f.Type, f.Payload);
  }
}

// ---- Version 2 ----

Error WriteClipV2(Writer& w, uint8_t type, uint32_t total, uint32_t offset, std::string_view piece) {
  if (piece.size() > MaxClipPiece) return ErrFrameTooLarge;
  msgBuf b = frameBuf(type, ClipHeaderSize + piece.size());
  b.u32(total);
  b.u32(offset);
  b.bytes(piece);
  return sendFrame(w, b);
}

Result<Msg> ReadMsgV2(Reader& r) {
  ControlFrame f;
  for (;;) {
    if (Error err = ReadFrame(r, f)) return err;
    // Handled here because the version 1 decoder knows no clip type; the other messages are the
    // same in both versions. decodeClip copies the piece, so the result does not depend on f.
    if (f.Type == TypeClip) {
      fields fs(f.Payload);
      Msg m;
      m.Type = TypeClip;
      m.Clip = decodeClip(fs);
      if (fs.err()) return fs.err();
      return m;
    }
    if (f.Type >= TypeHello && f.Type <= TypeText) return decodeMsgV1(f.Type, f.Payload);
  }
}

Result<HostMsg> ReadHostMsgV2(Reader& r) {
  ControlFrame f;
  for (;;) {
    if (Error err = ReadFrame(r, f)) return err;
    if (f.Type == TypeHostClip) {
      fields fs(f.Payload);
      HostMsg m;
      m.Type = TypeHostClip;
      m.Clip = decodeClip(fs);
      // Set when the payload is shorter than the 8 bytes of Total and Offset; with exactly 8 the
      // piece is simply empty.
      if (fs.err()) return fs.err();
      return m;
    }
    if (f.Type == TypeReceipt || f.Type == TypeWelcome) return decodeHostMsgV1(f.Type, f.Payload);
  }
}

// ---- Picture updates ----

Result<PictureHeader> ParsePictureHeader(std::span<const uint8_t> update) {
  if (update.size() < PictureHeaderSize) return ErrShortHeader;
  PictureHeader h{LoadLE32(update.data()), LoadLE16(update.data() + 4), LoadLE16(update.data() + 6)};
  // Both sides and the area are limited, as two allowed sides can still make too large a picture.
  // The product is taken in 64 bits so that it cannot overflow.
  if (h.W == 0 || h.H == 0 || h.W > MaxPictureSide || h.H > MaxPictureSide ||
      static_cast<uint64_t>(h.W) * h.H > MaxPictureArea) {
    return ErrFrameSize;
  }
  return h;
}

// Writes the layout that ParsePictureHeader reads, without checking the size. Seq 1 at 256 by 240
// becomes 01 00 00 00, 00 01, F0 00.
std::array<uint8_t, PictureHeaderSize> EncodePictureHeader(const PictureHeader& h) {
  std::array<uint8_t, PictureHeaderSize> b{};
  StoreLE32(b.data(), h.Seq);
  StoreLE16(b.data() + 4, h.W);
  StoreLE16(b.data() + 6, h.H);
  return b;
}

// ---- Text ----

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // True while inside a run of bad bytes, so that a run gives one replacement character: a, FF,
  // FE, b becomes a, one replacement, b.
  bool inBad = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      if (!inBad) out += "\xEF\xBF\xBD";
      inBad = true;
      // Moves on by one byte, so a valid character right after a bad byte is still found.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    inBad = false;
    i += n;
  }
  return out;
}

}  // namespace vl::proto
