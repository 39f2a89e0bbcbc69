/*
 * Puts one interface over the proto functions of three wire versions. A connection's negotiated
 * identifier goes to codecFor, which returns the shared codec, and its methods forward to the
 * proto function of that version. Version 2 derives from version 1 and replaces only what differs:
 * both readers, the version number, receipts and clipboard pieces. Errors from proto are returned
 * as they come. The end of the file works out the name a computer announces.
 */
#include "remote/codec.h"

#include "base/format.h"
#include "base/sys.h"

namespace vl::remote {

const Error ErrNoClipboard = Error::Sentinel("remote: this protocol version carries no clipboard");

// The default for versions 0 and 1, which do not override it; the writer is left untouched, so the
// stream stays usable after the refusal.
Error codec::writeClip(Writer&, bool, uint32_t, uint32_t, std::string_view) const { return ErrNoClipboard; }

// Built from the top down because the order is the preference. A number above 2 gives the same
// list as 2, and version 0 is offered whatever the number.
std::vector<std::string> alpnList(int highestVersion) {
  std::vector<std::string> out;
  if (highestVersion >= 2) out.emplace_back(ALPNv2);
  if (highestVersion >= 1) out.emplace_back(ALPNv1);
  out.emplace_back(ALPNv0);
  return out;
}

// ---- version 0 ----

int codecV0::maxText() const { return static_cast<int>(proto::MaxTextV0); }
Result<proto::Msg> codecV0::readClientMsg(Reader& r) const { return proto::ReadMsg(r); }
Result<proto::HostMsg> codecV0::readHostMsg(Reader& r) const { return proto::ReadHostMsgV0(r); }
int codecV0::version() const { return 0; }
Error codecV0::writeAck(Writer& w, uint32_t seq) const { return proto::WriteAck(w, seq); }
Error codecV0::writeHello(Writer& w, const proto::HelloV1& h) const {
  return proto::WriteHello(w, h.Password);
}
Error codecV0::writeInput(Writer& w, const proto::Input& in) const {
  return proto::WriteInput(w, in);
}
Error codecV0::writeReceipt(Writer& w, uint64_t opID, uint8_t status) const {
  // Folds the finer failure codes into the plain one, as this version's peer is told no reason:
  // StatusNoKey, which is 3 on the wire, goes out as 2.
  return proto::WriteReceipt(w, opID, status > proto::StatusFailed ? proto::StatusFailed : status);
}
Error codecV0::writeText(Writer& w, uint64_t opID, std::string_view text) const {
  return proto::WriteText(w, opID, text);
}
Error codecV0::writeWelcome(Writer&, const proto::WelcomeV1&) const { return Error(); }

// ---- version 1 ----

int codecV1::maxText() const { return static_cast<int>(proto::MaxTextV1); }
Result<proto::Msg> codecV1::readClientMsg(Reader& r) const { return proto::ReadMsgV1(r); }
Result<proto::HostMsg> codecV1::readHostMsg(Reader& r) const { return proto::ReadHostMsgV1(r); }
int codecV1::version() const { return 1; }
Error codecV1::writeAck(Writer& w, uint32_t seq) const { return proto::WriteAckV1(w, seq); }
Error codecV1::writeHello(Writer& w, const proto::HelloV1& h) const {
  return proto::WriteHelloV1(w, h);
}
Error codecV1::writeInput(Writer& w, const proto::Input& in) const {
  return proto::WriteInputV1(w, in);
}
Error codecV1::writeReceipt(Writer& w, uint64_t opID, uint8_t status) const {
  return proto::WriteReceiptV1(w, opID, status > proto::StatusFailed ? proto::StatusFailed : status);
}
Error codecV1::writeText(Writer& w, uint64_t opID, std::string_view text) const {
  return proto::WriteTextV1(w, opID, text);
}
Error codecV1::writeWelcome(Writer& w, const proto::WelcomeV1& wel) const {
  return proto::WriteWelcomeV1(w, wel);
}

// ---- version 2 ----

Result<proto::Msg> codecV2::readClientMsg(Reader& r) const { return proto::ReadMsgV2(r); }
Result<proto::HostMsg> codecV2::readHostMsg(Reader& r) const { return proto::ReadHostMsgV2(r); }
int codecV2::version() const { return 2; }
// Same frame as version 1, but the status passes through unfolded, so StatusNoKey stays 3.
Error codecV2::writeReceipt(Writer& w, uint64_t opID, uint8_t status) const {
  return proto::WriteReceiptV1(w, opID, status);
}

Error codecV2::writeClip(Writer& w, bool toViewer, uint32_t total, uint32_t offset,
                         std::string_view piece) const {
  return proto::WriteClipV2(w, toViewer ? proto::TypeHostClip : proto::TypeClip, total, offset, piece);
}

// ---- choice ----

Result<const codec*> codecFor(std::string_view identifier) {
  // Static and stateless, so the returned pointer stays good for the life of the program and no
  // caller frees it.
  static const codecV2 v2{};
  static const codecV1 v1{};
  if (identifier == ALPNv2) return static_cast<const codec*>(&v2);
  static const codecV0 v0{};
  if (identifier == ALPNv1) return static_cast<const codec*>(&v1);
  if (identifier == ALPNv0) return static_cast<const codec*>(&v0);
  return Errorf("remote: peer negotiated the unknown protocol {}", Quote(identifier));
}

// ---- names ----

std::string cutName(std::string_view s, size_t max) {
  while (s.size() > max) {
    size_t cut = 1;  // a lone byte where the tail is not valid UTF-8
    // Tries the last 1 to 4 bytes as one character and takes the length that decodes to exactly
    // the end. With a limit of 64, 63 letters and two 2-byte characters shrink from 67 to 65 to 63
    // bytes.
    for (size_t k = 1; k <= 4 && k <= s.size(); ++k) {
      char32_t cp;
      if (DecodeUTF8(s, s.size() - k, cp) == k) {
        cut = k;
        break;
      }
    }
    s.remove_suffix(cut);
  }
  return std::string(s);
}

std::string ComputerName() {
  Result<std::string> name = sys::HostName();
  if (!name) return "";
  return cutName(*name);
}

}  // namespace vl::remote
