// Any thread: the module's errors and the texts of a connection's end.
#include <cstdlib>

#include "base/format.h"
#include "quic/internal.h"

namespace vl::quic {

// Defines the module's sentinel errors and turns connection ends and stream codes into errors and
// back. ToError wraps the text of String around one sentinel; EndOf walks an error's causes to
// that sentinel and parses the text above it. CodeError and StreamErrorCode are a similar pair for
// streams. The wording is therefore a format: a change to a writer needs the same change in its
// reader.
const Error ErrConnClosed = Error::Sentinel("quic: connection closed");
// ErrConnClosed is passed as the parent and so must be defined above; objects in one source file
// are initialised in order.
const Error ErrApplicationClose = Error::Sentinel("quic: application close", ErrConnClosed);
const Error ErrIdleTimeout = Error::Sentinel("quic: idle timeout", ErrConnClosed);
const Error ErrLocalCancel = Error::Sentinel("quic: canceled locally", ErrConnClosed);
const Error ErrTransport = Error::Sentinel("quic: transport error", ErrConnClosed);
// The stream errors have no ErrConnClosed parent, since one stream can end while its connection
// goes on.
const Error ErrStreamReset = Error::Sentinel("quic: stream reset by peer");
const Error ErrStreamStopped = Error::Sentinel("quic: stream stopped by peer");
const Error ErrStreamCanceled = Error::Sentinel("quic: stream canceled");
const Error ErrStreamLimit = Error::Sentinel("quic: the peer allows no more streams");
const Error ErrListenerClosed = Error::Sentinel("quic: listener closed");

namespace detail {

Error CodeError(const Error& sentinel, std::string_view what, std::optional<uint64_t> code) {
  // Tests for presence, not value: code 0 still prints as "(code 0)".
  if (code) return Error::Wrapped(fmt::format("{} (code {})", what, *code), sentinel);
  return Error::Wrapped(std::string(what), sentinel);
}

}  // namespace detail

std::optional<uint64_t> StreamErrorCode(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    const Error* c = e->cause();
    // The code is in the text of the error directly above a sentinel, so a bare sentinel yields no
    // code.
    if (!c) break;
    if (c->same(ErrStreamReset) || c->same(ErrStreamStopped) || c->same(ErrStreamCanceled)) {
      const std::string& m = e->message();
      size_t at = m.rfind("(code ");
      if (at == std::string::npos || m.back() != ')') return std::nullopt;
      // Skips the 6 characters of "(code ": in "stream reset (code 7)" the match is at 13, the
      // digits start at 19 and parsing stops at the bracket.
      return std::strtoull(m.c_str() + at + 6, nullptr, 10);
    }
  }
  return std::nullopt;
}

CloseCause EndOf(const Error& err) {
  CloseCause c;
  for (const Error* e = &err; e && *e; e = e->cause()) {
    const Error* k = e->cause();
    if (!k) break;
    if (k->same(ErrApplicationClose)) {
      c.kind = CloseCause::Kind::Application;
    } else if (k->same(ErrIdleTimeout)) {
      c.kind = CloseCause::Kind::IdleTimeout;
    } else if (k->same(ErrLocalCancel)) {
      c.kind = CloseCause::Kind::Local;
    } else if (k->same(ErrTransport)) {
      c.kind = CloseCause::Kind::Transport;
    } else {
      // An outer wrapper, such as the one Dial adds, has another wrapped error as its cause; go
      // inward until the cause is a sentinel.
      continue;
    }
    // e's text is String()'s: read the side, the code and a reason back from it.
    std::string_view m = e->message();
    c.remote = m.find(" by peer") != std::string_view::npos;
    size_t at = std::string_view::npos;
    if (c.kind == CloseCause::Kind::Application && (at = m.find(": code ")) != std::string_view::npos) {
      // The 7 skips ": code ". The copy gives strtoull the terminating null that a string_view
      // lacks.
      c.code = std::strtoull(std::string(m.substr(at + 7)).c_str(), nullptr, 10);
    } else if (c.kind == CloseCause::Kind::Transport &&
               (at = m.find("transport error 0x")) != std::string_view::npos) {
      // The 18 skips "transport error 0x"; String writes this code in hex, so "0x10a" reads back
      // as 266.
      c.code = std::strtoull(std::string(m.substr(at + 18)).c_str(), nullptr, 16);
    }
    // A reason that needed no escapes reads back as it was.
    if (size_t q = m.find('"'); q != std::string_view::npos && m.back() == '"' && q + 1 < m.size() &&
                                m.substr(q).find('\\') == std::string_view::npos) {
      c.reason = std::string(m.substr(q + 1, m.size() - q - 2));
    }
    return c;
  }
  return c;
}

std::string CloseCause::String() const {
  const char* who = remote ? "peer" : "us";
  switch (kind) {
    case Kind::None:
      return "quic: connection open";
    case Kind::Application:
      // The reason is quoted even when empty, for example: quic: closed by peer: code 7 "bye".
      return fmt::format("quic: closed by {}: code {} {}", who, code, Quote(reason));
    case Kind::IdleTimeout:
      return "quic: idle timeout: no recent network activity";
    case Kind::Local:
      return reason.empty() ? "quic: canceled locally" : "quic: canceled locally: " + reason;
    case Kind::Transport:
      // The colon and the quoted reason appear only when there is a reason; code 266 from the peer
      // without one gives "quic: transport error 0x10a by peer".
      return fmt::format("quic: transport error 0x{:x} by {}{}{}", code, who,
                         reason.empty() ? "" : ": ", reason.empty() ? "" : Quote(reason));
  }
  return "quic: connection closed";
}

Error CloseCause::ToError() const {
  switch (kind) {
    case Kind::None:
      // An open connection gives an empty Error, which tests false; ConnState::EndError falls back
      // to ErrConnClosed in that case.
      return Error();
    case Kind::Application:
      return Error::Wrapped(String(), ErrApplicationClose);
    case Kind::IdleTimeout:
      return Error::Wrapped(String(), ErrIdleTimeout);
    case Kind::Local:
      return Error::Wrapped(String(), ErrLocalCancel);
    case Kind::Transport:
      return Error::Wrapped(String(), ErrTransport);
  }
  return ErrConnClosed;
}

}  // namespace vl::quic
