/*
 * Checks the refusal reason in both directions, then the sentence, lockout time and redial choice
 * for each kind of end, then the detail kept for logs. Two helpers build close causes by hand, so
 * no connection is opened. The sentences are compared word for word, so a change of wording in
 * Describe needs the same change in the table here.
 */
#include "remote/ending.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "remote/client.h"

namespace vl::remote {
namespace {

using namespace std::chrono_literals;
using K = quic::CloseCause::Kind;

// An application close with the remote flag set, which is what sends Describe to hostClose. The
// codes in the table are plain numbers, so they also pin the values of the header's constants.
quic::CloseCause byHost(uint64_t code, std::string reason) {
  quic::CloseCause c;
  c.kind = K::Application;
  c.code = code;
  c.reason = std::move(reason);
  c.remote = true;
  return c;
}

// The remote flag chooses the half of transportEnd under test: true for an end the host reported,
// false for one raised on this side.
quic::CloseCause transport(uint64_t code, bool remote, std::string reason = "") {
  quic::CloseCause c;
  c.kind = K::Transport;
  c.code = code;
  c.remote = remote;
  c.reason = std::move(reason);
  return c;
}

TEST(Refusal, VersionTwoCarriesTheLockoutsRest) {
  // Below version 2 the time is dropped even though a lockout is running.
  EXPECT_EQ(RefusalReason(0, 57s), "refused");
  EXPECT_EQ(RefusalReason(1, 57s), "refused");
  // Version 2 without a lockout must give the same bare word as the older versions.
  EXPECT_EQ(RefusalReason(2, 0s), "refused");
  EXPECT_EQ(RefusalReason(2, 57s), "refused; retry-after=57");
  EXPECT_EQ(RefusalReason(2, 56s + 1ns), "refused; retry-after=57") << "rounded up: never says 0 while locked";
  // The field is in seconds whatever unit the caller used: 15 * 60 = 900.
  EXPECT_EQ(RefusalReason(2, 15min), "refused; retry-after=900");

  // Inputs for the reading side: two with a usable time, then ones that must give none because the
  // field is absent, empty, negative, followed by stray characters, or attached to a reason that
  // isn't a refusal.
  struct {
    std::string reason;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"refused; retry-after=57", 57s},
      {"refused; retry-after=900; later=1", 900s},  // fields a later host adds
      {"refused", std::nullopt},
      {"refused; retry-after=", std::nullopt},
      {"refused; retry-after=-3", std::nullopt},
      {"refused; retry-after=5x", std::nullopt},
      {"session ended; retry-after=5", std::nullopt},
  };
  // The reason is printed on failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(RetryAfter(c.reason), c.want) << c.reason;
}

// What the person reads for each way a dial or a session ends.
TEST(Describe, CloseCodesAndTransportEndsAsSentences) {
  struct {
    std::string name;
    // Filled in the order cause, err, connected, version, offeredCode. What a row leaves out keeps
    // its default, so a row that stops after the version stands for a viewer that offered no code.
    EndFacts f;
    std::string sentence;
    // Rows that leave this out expect no time at all, which is how the version 1 row with
    // "retry-after=125" proves that the field is ignored there.
    std::optional<std::chrono::seconds> lockedFor;
    // Only the replaced and revoked rows turn this off; they pass {} for lockedFor just to reach
    // it.
    bool redial = true;
  } cases[] = {
      {"session ended", {byHost(0, "session ended"), {}, true, 2}, "the host ended the session"},
      {"host stopped", {byHost(0, "host stopped"), {}, true, 2}, "the host stopped"},
      {"host's own reason",
       {byHost(0, "screen 16385x1 is outside what the protocol carries"), {}, true, 2},
       "the host ended the session: screen 16385x1 is outside what the protocol carries"},
      {"not paired, no code", {byHost(1, "refused"), {}, true, 2, false},
       "this viewer is not paired with the host: start pairing there and give its code"},
      {"code but no window", {byHost(1, "refused"), {}, true, 2, true}, "no pairing window is open on the host"},
      {"wrong code", {byHost(2, "refused"), {}, true, 1, true}, "wrong pairing code"},
      {"wrong code that locks, version 2", {byHost(2, "refused; retry-after=60"), {}, true, 2, true},
       "wrong pairing code; too many wrong codes from this address: locked out for 1 min", 60s},
      {"replaced", {byHost(3, "replaced by a new viewer"), {}, true, 2}, "replaced by a new viewer", {}, false},
      {"locked, version 1", {byHost(4, "refused"), {}, true, 1, true},
       "too many wrong codes from this address: locked out"},
      {"locked, version 2", {byHost(4, "refused; retry-after=125"), {}, true, 2, true},
       "too many wrong codes from this address: locked out, try again in 2 min 5 s", 125s},
      {"version 1 reasons are not read for times", {byHost(4, "refused; retry-after=125"), {}, true, 1, true},
       "too many wrong codes from this address: locked out"},
      {"revoked", {byHost(5, "removed from the paired devices"), {}, true, 2},
       "this viewer was removed from the host's paired devices", {}, false},
      {"gate full", {byHost(6, "too many connections waiting"), {}, true, 2},
       "the host has too many connections waiting; try again in a moment"},
      {"strict", {byHost(7, "host requires verification"), {}, true, 2},
       "the host lets in paired viewers only: start pairing there and give its code"},
      {"unknown code", {byHost(42, "?"), {}, true, 2}, "the host closed the connection (code 42)"},
      {"idle", {quic::CloseCause{K::IdleTimeout}, {}, true, 2}, "the host stopped answering"},
      {"turned away before the handshake", {transport(0x2, true), {}, false},
       "the host turned the connection away before it began (too many connections from this address, or it is "
       "locked out after wrong codes)"},
      {"no common version", {transport(0x178, true), {}, false},
       "the host speaks no protocol version this viewer offers"},
      {"nothing listening", {transport(0, false, "connection refused"), {}, false},
       "nothing answers at that address: no host listens on that port"},
      {"own check of the host", {transport(0x12a, false, "host sent no certificate"), {}, false},
       "host sent no certificate"},
      {"no answer", {{}, ErrDeadlineExceeded, false}, "no answer from the host: is it running, and is the address right?"},
      {"identity", {{}, Error::Wrapped("quic: dial 192.0.2.1:7000: host identity changed", ErrHostChanged), false},
       "the host presents another fingerprint than the one expected for it"},
      {"identity unconfirmed", {{}, Error::Wrapped("quic: dial 192.0.2.1:7000: host identity not confirmed", ErrHostUnconfirmed), false},
       "the host's fingerprint cannot be checked: the known hosts were damaged"},
      {"bad address",
       {{}, Error("quic: address nosuch.invalid:7000: Name or service not known"), false},
       "the address cannot be used: nosuch.invalid:7000: Name or service not known"},
      {"own failure", {{}, Error("tile: corrupt jpeg data"), true, 2}, "the session failed: tile: corrupt jpeg data"},
  };
  for (const auto& c : cases) {
    // Names the row in each failure below, as all rows share the same expectations.
    SCOPED_TRACE(c.name);
    Ending e = Describe(c.f);
    EXPECT_EQ(e.sentence, c.sentence);
    EXPECT_EQ(e.lockedFor, c.lockedFor);
    EXPECT_EQ(e.redial, c.redial);
    // Holds for each row: the library's prefix belongs in the detail. The bad address row depends
    // on Describe cutting "quic: address " off the error's message.
    EXPECT_THAT(e.sentence, ::testing::Not(::testing::HasSubstr("quic")));
  }
}

// The transport's own words stay in the detail, also when only the error carries
// them (a failed dial).
TEST(Describe, DetailKeepsTheTransportsWords) {
  // Cause and error are both given and the error's text doesn't mention the close, so the detail
  // must join them, error first and cause in parentheses.
  Ending e = Describe({byHost(2, "refused"), Error("remote: the connection is closed"), true, 2, true});
  EXPECT_EQ(e.detail, "remote: the connection is closed (quic: closed by peer: code 2 \"refused\")");

  const quic::CloseCause refused = transport(0x2, true);
  // The close cause is wrapped inside the dial's error, as the only place where it can be found.
  const Error dial = Error::Wrapped("quic: dial 192.0.2.1:7000: transport error 0x2 by peer", refused.ToError());
  // The cause is left empty, so Describe must recover code 0x2 from the error to choose the
  // sentence.
  e = Describe({{}, dial, false});
  EXPECT_THAT(e.sentence, ::testing::StartsWith("the host turned the connection away"));
  // Exactly the error's message: an end that was read from the error is not added a second time.
  EXPECT_EQ(e.detail, "quic: dial 192.0.2.1:7000: transport error 0x2 by peer");
}

}  // namespace
}  // namespace vl::remote
