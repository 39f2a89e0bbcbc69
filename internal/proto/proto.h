// Wire messages of the control stream (every protocol version) and the header of a
// picture update. Everything here is pure code over byte streams.
//
// Version 0 is a bare run of messages, each opened by its type byte. Version 1 puts
// every message in a frame (type byte, u32 payload length, payload) so a reader can
// skip frame types it does not know. Version 2 adds the clipboard's frames to
// version 1's (docs/protocol-v2.md). All integers are little-endian.
//
// Reads are all or nothing: a stream that ends before the first byte of a message
// gives vl::ErrEOF (the peer closed cleanly); one that ends inside a message gives
// vl::ErrUnexpectedEOF. Other stream errors pass through unchanged. Every write hands
// the whole message to the stream in one Write call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "input/input.h"

namespace vl::proto {

// Message types: the first byte of a version-0 message, the type of a version-1 frame.
inline constexpr uint8_t TypeHello = 1;      // viewer to host
inline constexpr uint8_t TypeAck = 2;        // viewer to host
inline constexpr uint8_t TypeInput = 3;      // viewer to host
inline constexpr uint8_t TypeText = 4;       // viewer to host
inline constexpr uint8_t TypeReceipt = 0x81; // host to viewer
inline constexpr uint8_t TypeWelcome = 0x82; // host to viewer, versions 1 and 2
inline constexpr uint8_t TypeClip = 5;       // viewer to host, version 2
inline constexpr uint8_t TypeHostClip = 0x83; // host to viewer, version 2

// Input events and their kinds belong to the input module; the wire carries them.
using input::Input;
using input::KindButtonDown;
using input::KindButtonUp;
using input::KindKeyDown;
using input::KindKeyUp;
using input::KindMove;
using input::KindWheel;
using input::KindWheelH;
using input::NoPosition;

// Receipt status values. A viewer counts anything but StatusApplied as a failure.
inline constexpr uint8_t StatusApplied = 1;
inline constexpr uint8_t StatusFailed = 2;
// Version 2 only: why an operation failed. A version-0 or version-1 receipt says
// StatusFailed for each of them.
inline constexpr uint8_t StatusNoKey = 3;        // the host's keyboard has no key for it
inline constexpr uint8_t StatusNotActive = 4;    // another viewer has the host's input
inline constexpr uint8_t StatusBlocked = 5;      // the host blocks that key combination
inline constexpr uint8_t StatusTooManyHeld = 6;  // too many keys or buttons held down
inline constexpr uint8_t StatusCannotType = 7;   // the host cannot type text

// Why an operation failed, in words, for a receipt's status ("" for applied).
const char* StatusReason(uint8_t status);

// Limits, in bytes unless said otherwise.
inline constexpr size_t MaxPassword = 255;
inline constexpr size_t MaxName = 64;  // viewer name and host name
inline constexpr size_t MaxTextV0 = 1024;
inline constexpr size_t MaxTextV1 = 4096;
inline constexpr size_t MaxFramePayload = 16384;  // version-1 frame payload
inline constexpr uint32_t MaxPictureSide = 16384;  // pixels, W and H each
inline constexpr uint64_t MaxPictureArea = 33554432;  // pixels, W times H
inline constexpr size_t PictureHeaderSize = 8;
inline constexpr size_t FrameHeaderSize = 5;  // version-1 frame: type and length
// Version 2's clipboard: the longest text, and the most of it one frame carries
// behind the piece header (total u32, offset u32).
inline constexpr size_t MaxClipText = 1u << 20;
inline constexpr size_t ClipHeaderSize = 8;
inline constexpr size_t MaxClipPiece = MaxFramePayload - ClipHeaderSize;

// A 64-bit capability set. Bits without a name are carried as they are.
struct Caps {
  uint64_t bits = 0;

  constexpr Caps() = default;
  constexpr explicit Caps(uint64_t b) : bits(b) {}
  // True when every bit of c is set here.
  constexpr bool Has(Caps c) const { return (bits & c.bits) == c.bits; }
  constexpr Caps operator|(Caps o) const { return Caps(bits | o.bits); }
  constexpr Caps& operator|=(Caps o) {
    bits |= o.bits;
    return *this;
  }
  friend constexpr bool operator==(Caps, Caps) = default;

  // Names of the set bits in ascending bit order: "text", "wheelh", "resize",
  // "cursor", "clip-to-viewer", "clip-from-viewer" for bits 0..5, "bit<n>" for any
  // other bit. No bits give an empty list.
  std::vector<std::string> Names() const;
};

inline constexpr Caps CapText{1};    // the host can type text messages
inline constexpr Caps CapWheelH{2};  // the host accepts horizontal wheel input
inline constexpr Caps CapResize{4};  // the screen can change size during a session
inline constexpr Caps CapCursor{8};  // the pointer is (to be) drawn into the pictures
// Version 2: the clipboard's text goes from the host to the viewer, and from the
// viewer to the host. In a hello the viewer asks; in a welcome the host grants.
inline constexpr Caps CapClipToViewer{16};
inline constexpr Caps CapClipFromViewer{32};

// What a version-1 viewer says first.
struct HelloV1 {
  uint16_t Version = 0;
  proto::Caps Caps;
  std::string Password;
  std::string Name;
  friend bool operator==(const HelloV1&, const HelloV1&) = default;
};

// The host's answer to a version-1 hello.
struct WelcomeV1 {
  uint16_t Version = 0;
  proto::Caps Caps;
  uint16_t W = 0;
  uint16_t H = 0;
  std::string Name;
  friend bool operator==(const WelcomeV1&, const WelcomeV1&) = default;
};

// One frame of a clipboard text (version 2): its piece of the text, as raw bytes,
// since a piece may end inside a character.
struct ClipPiece {
  uint32_t Total = 0;   // the whole text's length in bytes
  uint32_t Offset = 0;  // where the piece starts in the text
  std::string Bytes;
  friend bool operator==(const ClipPiece&, const ClipPiece&) = default;
};

// One decoded viewer-to-host message. Only the fields of its type are set.
struct Msg {
  uint8_t Type = 0;
  std::string Password;  // hello
  uint32_t Seq = 0;      // ack
  proto::Input Input;    // input
  uint64_t OpID = 0;     // text
  std::string Text;      // text
  uint16_t Version = 0;  // hello, version 1
  proto::Caps Caps;      // hello, version 1
  std::string Name;      // hello, version 1
  ClipPiece Clip;        // clipboard, version 2
  friend bool operator==(const Msg&, const Msg&) = default;
};

// One decoded host-to-viewer message. Only the fields of its type are set.
struct HostMsg {
  uint8_t Type = 0;
  uint64_t OpID = 0;  // receipt
  uint8_t Status = 0; // receipt
  WelcomeV1 Welcome;  // welcome
  ClipPiece Clip;     // clipboard, version 2
  friend bool operator==(const HostMsg&, const HostMsg&) = default;
};

struct Receipt {
  uint64_t OpID = 0;
  uint8_t Status = 0;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// One version-1 frame as read from the stream.
struct ControlFrame {
  uint8_t Type = 0;
  std::vector<uint8_t> Payload;
};

// The 8-byte header in front of the tile payload of a picture update.
struct PictureHeader {
  uint32_t Seq = 0;
  uint16_t W = 0;
  uint16_t H = 0;
  friend bool operator==(const PictureHeader&, const PictureHeader&) = default;
};

// Errors. Compare with vl::Is; the texts are part of the product's behaviour.
extern const Error ErrUnknownType;      // "proto: unknown message type"
extern const Error ErrTextTooLong;      // "proto: text too long"
extern const Error ErrPasswordTooLong;  // "proto: password too long"
extern const Error ErrNameTooLong;      // "proto: name too long"
extern const Error ErrStringTooLong;    // "proto: string field too long"
extern const Error ErrFrameTooLarge;    // "proto: control frame too large"
extern const Error ErrPayloadTooShort;  // "proto: control frame payload too short"
extern const Error ErrShortHeader;      // "proto: short frame header" (drop the update)
extern const Error ErrFrameSize;        // "proto: frame size out of range" (fatal)

// ---- Version 0 ----

// Fails with ErrPasswordTooLong above MaxPassword bytes, writing nothing.
Error WriteHello(Writer& w, std::string_view password);
Error WriteAck(Writer& w, uint32_t seq);
Error WriteInput(Writer& w, const Input& in);
// Fails with ErrTextTooLong above MaxTextV0 bytes, writing nothing.
Error WriteText(Writer& w, uint64_t opID, std::string_view text);
// One viewer-to-host message. The password is kept as raw bytes; the text is
// repaired to valid UTF-8. A text length above MaxTextV0 fails before its bytes
// are read.
Result<Msg> ReadMsg(Reader& r);

Error WriteReceipt(Writer& w, uint64_t opID, uint8_t status);
// Reads 10 bytes; a first byte other than TypeReceipt fails with ErrUnknownType.
Result<Receipt> ReadReceipt(Reader& r);
// ReadReceipt as a HostMsg of type TypeReceipt.
Result<HostMsg> ReadHostMsgV0(Reader& r);

// ---- Version 1 ----

// Header and payload in one write; a payload above MaxFramePayload fails with
// ErrFrameTooLarge and nothing is written.
Error WriteFrame(Writer& w, uint8_t type, std::span<const uint8_t> payload);
// Reads the 5-byte header, then exactly the announced payload into f (reusing its
// buffer). A length above MaxFramePayload fails with ErrFrameTooLarge before any
// payload is read or allocated; f.Type is set even then.
Error ReadFrame(Reader& r, ControlFrame& f);

// Checks the password (ErrPasswordTooLong) before the name (ErrNameTooLong).
Error WriteHelloV1(Writer& w, const HelloV1& h);
Error WriteAckV1(Writer& w, uint32_t seq);
Error WriteInputV1(Writer& w, const Input& in);
// Fails with ErrTextTooLong above MaxTextV1 bytes.
Error WriteTextV1(Writer& w, uint64_t opID, std::string_view text);
// Fails with ErrNameTooLong above MaxName bytes.
Error WriteWelcomeV1(Writer& w, const WelcomeV1& wel);
Error WriteReceiptV1(Writer& w, uint64_t opID, uint8_t status);
// Reads frames until one of types 1..4 arrives and decodes it; other frames are
// skipped whole. Strings are repaired to valid UTF-8; bytes behind the known fields
// are ignored.
Result<Msg> ReadMsgV1(Reader& r);
// Reads frames until a receipt or a welcome arrives and decodes it.
Result<HostMsg> ReadHostMsgV1(Reader& r);

// ---- Version 2 ----

// A clipboard frame: type TypeClip (viewer to host) or TypeHostClip (host to
// viewer) with one piece of a text. A piece above MaxClipPiece bytes fails with
// ErrFrameTooLarge; the values are not checked otherwise (the receiver judges them).
Error WriteClipV2(Writer& w, uint8_t type, uint32_t total, uint32_t offset, std::string_view piece);
// ReadMsgV1 that also returns clipboard frames (TypeClip); a clipboard payload
// shorter than its 8-byte header fails with ErrPayloadTooShort.
Result<Msg> ReadMsgV2(Reader& r);
// ReadHostMsgV1 that also returns clipboard frames (TypeHostClip).
Result<HostMsg> ReadHostMsgV2(Reader& r);

// ---- Picture updates ----

// The header of an update (the whole stream's bytes, or at least its first 8).
// Fewer than 8 bytes: ErrShortHeader. W or H of 0 or above MaxPictureSide, or an
// area above MaxPictureArea: ErrFrameSize.
Result<PictureHeader> ParsePictureHeader(std::span<const uint8_t> update);
std::array<uint8_t, PictureHeaderSize> EncodePictureHeader(const PictureHeader& h);

// ---- Text ----

// s with every maximal run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace vl::proto
