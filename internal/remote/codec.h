// The per-version codec of the control stream, the application protocol identifiers
// that select it, and the name a side announces when it has none configured. The
// transport settings both sides share are quic::Options' defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "proto/proto.h"

namespace vl::remote {

// TLS application protocol identifiers, one per control-stream version.
inline constexpr std::string_view ALPNv2 = "vorla/2";
inline constexpr std::string_view ALPNv1 = "vorla/1";
inline constexpr std::string_view ALPNv0 = "vorla";

// The protocol version both programs speak unless told otherwise.
inline constexpr int HighestVersion = 2;

// The identifiers a side offers, most preferred first: every version from
// highestVersion (at most HighestVersion) down to 0. The server must pick by its
// own order, so two sides settle on the highest version both speak.
std::vector<std::string> alpnList(int highestVersion);

// Reads and writes control messages in one protocol version. Codecs hold no state:
// one value of each serves every connection, from any number of tasks at once.
class codec {
 public:
  virtual ~codec() = default;
  // The largest text, in bytes, one text message carries.
  virtual int maxText() const = 0;
  // One viewer-to-host message.
  virtual Result<proto::Msg> readClientMsg(Reader& r) const = 0;
  // One host-to-viewer message (version 0 has receipts only).
  virtual Result<proto::HostMsg> readHostMsg(Reader& r) const = 0;
  virtual int version() const = 0;
  virtual Error writeAck(Writer& w, uint32_t seq) const = 0;
  // Version 0 sends the password alone; version, caps and name are dropped.
  virtual Error writeHello(Writer& w, const proto::HelloV1& h) const = 0;
  virtual Error writeInput(Writer& w, const proto::Input& in) const = 0;
  virtual Error writeReceipt(Writer& w, uint64_t opID, uint8_t status) const = 0;
  virtual Error writeText(Writer& w, uint64_t opID, std::string_view text) const = 0;
  // Version 0 has no welcome: writes nothing and succeeds.
  virtual Error writeWelcome(Writer& w, const proto::WelcomeV1& wel) const = 0;
  // One piece of a clipboard text, from the host (toViewer) or from the viewer.
  // Versions 0 and 1 carry no clipboard: they fail with ErrNoClipboard and write
  // nothing.
  virtual Error writeClip(Writer& w, bool toViewer, uint32_t total, uint32_t offset,
                          std::string_view piece) const;
};

// "remote: this protocol version carries no clipboard"
extern const Error ErrNoClipboard;

class codecV0 final : public codec {
 public:
  int maxText() const override;
  Result<proto::Msg> readClientMsg(Reader& r) const override;
  Result<proto::HostMsg> readHostMsg(Reader& r) const override;
  int version() const override;
  Error writeAck(Writer& w, uint32_t seq) const override;
  Error writeHello(Writer& w, const proto::HelloV1& h) const override;
  Error writeInput(Writer& w, const proto::Input& in) const override;
  Error writeReceipt(Writer& w, uint64_t opID, uint8_t status) const override;
  Error writeText(Writer& w, uint64_t opID, std::string_view text) const override;
  Error writeWelcome(Writer& w, const proto::WelcomeV1& wel) const override;
};

class codecV1 : public codec {
 public:
  int maxText() const override;
  Result<proto::Msg> readClientMsg(Reader& r) const override;
  Result<proto::HostMsg> readHostMsg(Reader& r) const override;
  int version() const override;
  Error writeAck(Writer& w, uint32_t seq) const override;
  Error writeHello(Writer& w, const proto::HelloV1& h) const override;
  Error writeInput(Writer& w, const proto::Input& in) const override;
  Error writeReceipt(Writer& w, uint64_t opID, uint8_t status) const override;
  Error writeText(Writer& w, uint64_t opID, std::string_view text) const override;
  Error writeWelcome(Writer& w, const proto::WelcomeV1& wel) const override;
};

// Version 2's control stream is version 1's with the clipboard's frames; the rest
// of what it adds travels on the picture streams (docs/protocol-v2.md).
class codecV2 final : public codecV1 {
 public:
  Result<proto::Msg> readClientMsg(Reader& r) const override;
  Result<proto::HostMsg> readHostMsg(Reader& r) const override;
  int version() const override;
  // Version 2's receipts carry why an operation failed (proto::StatusNoKey and
  // the others); versions 0 and 1 say StatusFailed for all of them.
  Error writeReceipt(Writer& w, uint64_t opID, uint8_t status) const override;
  Error writeClip(Writer& w, bool toViewer, uint32_t total, uint32_t offset,
                  std::string_view piece) const override;
};

// The shared codec for a negotiated identifier: ALPNv0, ALPNv1 or ALPNv2. Any other,
// the empty one included, fails with
// "remote: peer negotiated the unknown protocol <identifier quoted>".
Result<const codec*> codecFor(std::string_view identifier);

// The computer's host name cut to at most proto::MaxName bytes at a character
// boundary; empty when the system cannot tell.
std::string ComputerName();

// name with its last character removed while it is longer than max bytes: the last
// complete UTF-8 sequence, or one byte where the tail is not valid UTF-8.
std::string cutName(std::string_view name, size_t max = proto::MaxName);

}  // namespace vl::remote
