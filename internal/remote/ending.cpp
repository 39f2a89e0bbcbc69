/*
 * Turns the way a dial or session ended into a sentence for a person and a detail for logs, and
 * both writes and reads the lockout time in a refusal's reason. Describe takes the connection's
 * own close cause, or reads one out of the error when there is none, and chooses by its kind.
 * Closes made by the host go through hostClose, transport ends through transportEnd, and errors
 * without a close cause are told apart in Describe itself. The detail is filled in last, whichever
 * branch chose the sentence. Nothing is kept between calls.
 */
#include "remote/ending.h"

#include <fmt/format.h>

#include <charconv>

#include "base/context.h"
#include "remote/client.h"

namespace vl::remote {

namespace {

// RefusalReason writes these two pieces and RetryAfter searches for them, so a change here alters
// what both sides of the connection understand.
constexpr std::string_view refused = "refused";
constexpr std::string_view retryField = "; retry-after=";

// QUIC transport error codes the viewer meets (RFC 9000, section 20.1): the
// server's refusal before any handshake, and TLS alerts (0x100 + the alert).
constexpr uint64_t transportConnectionRefused = 0x2;
constexpr uint64_t cryptoErrorFirst = 0x100, cryptoErrorLast = 0x1ff;
// 0x178, which lies inside the range above, so transportEnd must test for it before the range.
constexpr uint64_t alertNoApplicationProtocol = 0x100 + 120;

// "57 s", "2 min", "2 min 5 s".
std::string spell(std::chrono::seconds d) {
  // Minutes are the largest unit: 59 gives "59 s", 60 gives "1 min", 125 gives "2 min 5 s" and
  // 3600 gives "60 min".
  const int64_t s = d.count();
  if (s < 60) return fmt::format("{} s", s);
  if (s % 60 == 0) return fmt::format("{} min", s / 60);
  return fmt::format("{} min {} s", s / 60, s % 60);
}

// The wording for a viewer that offered no code comes first, the one for a viewer that did comes
// second.
std::string withCode(bool offeredCode, std::string_view without, std::string_view with) {
  return std::string(offeredCode ? with : without);
}

// A close the host made with code c.
Ending hostClose(const quic::CloseCause& c, const EndFacts& f) {
  Ending e;
  const std::string& r = c.reason;
  // Read for any close code, but only from version 2 on; with an unknown version (0) a time in the
  // reason is ignored.
  if (f.version >= 2) e.lockedFor = RetryAfter(r);
  switch (c.code) {
    case CloseEnded:
      // These reasons are compared whole. Any other text from the host is shown after a colon.
      if (r == "host stopped") {
        e.sentence = "the host stopped";
      } else if (r.empty() || r == "session ended") {
        e.sentence = "the host ended the session";
      } else {
        e.sentence = "the host ended the session: " + r;
      }
      break;
    case CloseUntrusted:
      e.sentence = withCode(f.offeredCode,
                            "this viewer is not paired with the host: start pairing there and give its code",
                            "no pairing window is open on the host");
      break;
    case CloseBadCode:
      e.sentence = "wrong pairing code";
      // A wrong code can be the one that starts the lockout; "refused; retry-after=60" then adds
      // "locked out for 1 min".
      if (e.lockedFor) {
        e.sentence += "; too many wrong codes from this address: locked out for " + spell(*e.lockedFor);
      }
      break;
    case CloseReplaced:
      e.sentence = "replaced by a new viewer";
      e.redial = false;
      e.replaced = true;
      break;
    case CloseLocked:
      e.sentence = "too many wrong codes from this address: locked out";
      if (e.lockedFor) e.sentence += ", try again in " + spell(*e.lockedFor);
      break;
    case CloseRevoked:
      e.sentence = "this viewer was removed from the host's paired devices";
      e.redial = false;
      break;
    case CloseGateFull: e.sentence = "the host has too many connections waiting; try again in a moment"; break;
    case CloseStrict:
      e.sentence = withCode(f.offeredCode, "the host lets in paired viewers only: start pairing there and give its code",
                            "the host lets in paired viewers only");
      break;
    // A code this viewer doesn't know is shown as a number, and redial keeps its default of true.
    default: e.sentence = fmt::format("the host closed the connection (code {})", c.code); break;
  }
  return e;
}

// The same crypto code reads differently by side: from the host it is a refusal of this viewer,
// made locally it is this viewer's own check failing, whose reason is shown as it stands.
Ending transportEnd(const quic::CloseCause& c) {
  Ending e;
  if (c.remote) {
    if (c.code == transportConnectionRefused) {
      e.sentence =
          "the host turned the connection away before it began (too many connections from this address, "
          "or it is locked out after wrong codes)";
    } else if (c.code == alertNoApplicationProtocol) {
      e.sentence = "the host speaks no protocol version this viewer offers";
    } else if (c.code >= cryptoErrorFirst && c.code <= cryptoErrorLast) {
      e.sentence = "the host refused this viewer's secure connection";
    } else {
      e.sentence = "the host reported a broken connection";
    }
    return e;
  }
  // With an empty reason this falls through to the bare "the connection failed" at the end.
  if (c.code >= cryptoErrorFirst && c.code <= cryptoErrorLast && !c.reason.empty()) {
    e.sentence = c.reason;  // this viewer's own check of the host, in its own words
  } else if (c.reason == "connection refused") {
    e.sentence = "nothing answers at that address: no host listens on that port";
  } else if (!c.reason.empty()) {
    e.sentence = "the connection failed: " + c.reason;
  } else {
    e.sentence = "the connection failed";
  }
  return e;
}

}  // namespace

std::string RefusalReason(int version, std::chrono::nanoseconds lockedFor) {
  std::string r(refused);
  if (version >= 2 && lockedFor > std::chrono::nanoseconds::zero()) {
    // Rounding up keeps a running lockout from being announced as 0: one nanosecond left gives 1,
    // and 56 s plus 1 ns gives 57.
    const auto s = std::chrono::ceil<std::chrono::seconds>(lockedFor);
    r += fmt::format("{}{}", retryField, s.count());
  }
  return r;
}

// Gives no value unless the reason starts with the refusal word and the field holds a whole,
// non-negative number; callers then leave the time out of the sentence.
std::optional<std::chrono::seconds> RetryAfter(std::string_view reason) {
  if (!reason.starts_with(refused)) return std::nullopt;
  const size_t at = reason.find(retryField);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = reason.substr(at + retryField.size());
  // "900; later=1" is cut to "900". Without a semicolon find returns npos, and substr keeps
  // everything.
  v = v.substr(0, v.find(';'));  // fields a later host may add after it
  int64_t s = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  // from_chars stops at the first character that isn't part of the number, so "5x" is caught by
  // the end check. "-3" parses and is caught by the sign check; a number too large for int64_t
  // sets ec.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty() || s < 0) return std::nullopt;
  return std::chrono::seconds(s);
}

Ending Describe(const EndFacts& f) {
  // A failed dial has no cause of its own, so its end is looked for in the error; kind None then
  // means that the error carried none either.
  quic::CloseCause c = f.cause.Ended() ? f.cause : quic::EndOf(f.err);
  Ending e;
  switch (c.kind) {
    case quic::CloseCause::Kind::Application:
      if (c.remote) {
        e = hostClose(c, f);
      } else if (c.reason == "control stream could not be written") {
        e.sentence = "the connection broke: input could not be sent to the host";
      } else {
        e.sentence = "closed";
      }
      break;
    case quic::CloseCause::Kind::IdleTimeout: e.sentence = "the host stopped answering"; break;
    case quic::CloseCause::Kind::Transport: e = transportEnd(c); break;
    case quic::CloseCause::Kind::Local: e.sentence = "closed"; break;
    case quic::CloseCause::Kind::None:
      // The specific errors are tested first, because the last branch shows the error's own
      // message.
      if (Is(f.err, ErrHostChanged)) {
        e.sentence = "the host presents another fingerprint than the one expected for it";
      } else if (Is(f.err, ErrHostUnconfirmed)) {
        e.sentence = "the host's fingerprint cannot be checked: the known hosts were damaged";
      } else if (Is(f.err, ErrDeadlineExceeded)) {
        e.sentence = "no answer from the host: is it running, and is the address right?";
      } else if (Is(f.err, ErrCanceled)) {
        e.sentence = "cancelled";
      } else if (size_t at = f.err.message().find("quic: address "); at != std::string::npos) {
        // 14 is the length of "quic: address ", so the sentence goes on with the address itself
        // and what was wrong with it.
        e.sentence = "the address cannot be used: " + f.err.message().substr(at + 14);
      } else if (!f.err) {
        e.sentence = "the host closed the connection";
      } else {
        // Something of this viewer's own (a picture it cannot read, a failed write),
        // which its own words say best.
        e.sentence = (f.connected ? "the session failed: " : "could not connect: ") + f.err.message();
      }
      break;
  }
  // Set after the switch because hostClose and transportEnd replace the whole Ending.
  e.detail = f.err ? f.err.message() : std::string();
  if (f.cause.Ended()) {  // (an end read from the error is in its text already)
    const std::string end = f.cause.String();
    // The cause is added in parentheses only when the error's text doesn't already contain it, so
    // the log doesn't say the same thing twice.
    if (e.detail.find(end) == std::string::npos) e.detail = e.detail.empty() ? end : e.detail + " (" + end + ")";
  }
  return e;
}

}  // namespace vl::remote
