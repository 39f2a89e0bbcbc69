/*
 * Decides whether a connecting viewer gets in, by its fingerprint, by a pairing code or by the
 * host password, and slows down guessing. A check asks the trusted store first, then takes the
 * policy's mutex to weigh the offer against the pairing window, the password and the failure
 * record of the source host, and writes a new pairing to the store once the mutex is released.
 * Helpers whose names end in Locked touch that shared state and expect the caller to hold the
 * mutex already. Time comes from a clock passed in, so lockouts and windows can be tested without
 * waiting.
 */
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/addr.h"
#include "base/format.h"
#include "base/sys.h"
#include "trust/internal.h"
#include "trust/trust.h"

namespace vl::trust {
namespace {

using namespace std::chrono_literals;

constexpr auto failQuiet = 10min;    // after this, a source's run of failures restarts
constexpr auto strikeQuiet = 30min;  // after this, its lockouts start short again
constexpr auto firstLockout = 1min;
constexpr auto maxLockout = 15min;
constexpr int maxLockoutShift = 10;

// Doubles with each earlier lockout: strikes 0, 1, 2, 3 give 1, 2, 4 and 8 minutes, and 4 would
// give 16 but is cut to 15. The shift is capped before it is applied, so a large strike count
// cannot overflow the nanoseconds.
std::chrono::nanoseconds lockoutFor(int strikes) {
  std::chrono::nanoseconds d = firstLockout * (int64_t{1} << std::min(strikes, maxLockoutShift));
  return std::min<std::chrono::nanoseconds>(d, maxLockout);
}

// Equal length, then every byte compared: the time taken does not show where two
// texts of equal length differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which must not reach the compare.
  if (a.empty()) return true;
  return gnutls_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

size_t countCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    char32_t cp;
    size_t len = DecodeUTF8(s, i, cp);
    i += len == 0 ? 1 : len;  // a stray byte counts as one
  }
  return n;
}

// Rounded to whole seconds, halves away from zero; d is never negative here.
Duration wholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d + 500ms);
}

std::string labelTime(WallTime t) {
  sys::LocalTime lt = sys::Local(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute);
}

}  // namespace

namespace detail {

// So " 01-23 45\t" becomes "012345". Other characters stay, which keeps "12a456" from passing as a
// shorter code.
std::string asCode(std::string_view offered) {
  std::string out;
  out.reserve(offered.size());
  for (size_t i = 0; i < offered.size();) {
    char32_t cp;
    size_t len = DecodeUTF8(offered, i, cp);
    if (len == 0) {  // not UTF-8: stands for U+FFFD, which is kept
      // Keeping a mark for the bad byte means a damaged offer cannot shrink into a valid code.
      AppendUTF8(out, 0xfffd);
      i++;
      continue;
    }
    if (isWhiteSpace(cp) || cp == U'-') {
      // dropped
    } else if (cp >= 0xff10 && cp <= 0xff19) {
      out.push_back(static_cast<char>('0' + (cp - 0xff10)));
    } else {
      out.append(offered.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The limit works out at 4294000000: a draw of 4293999999 gives "999999", while 4294000000 is
// drawn again. A failing draw ends the loop with its error.
Result<std::string> codeFromDraws(const std::function<Error(uint32_t&)>& draw) {
  // The largest multiple of 10^6 that fits in 32 bits: draws at or above it would
  // favour the low codes, so they are thrown away.
  constexpr uint64_t codes = 1000000;
  constexpr uint64_t limit = (uint64_t{1} << 32) / codes * codes;
  for (;;) {
    uint32_t v = 0;
    if (Error err = draw(v)) return err;
    if (v < limit) return fmt::format("{:06d}", v % codes);
  }
}

}  // namespace detail

std::string NewPairingCode() {
  Result<std::string> code = detail::codeFromDraws([](uint32_t& v) {
    if (int rv = gnutls_rnd(GNUTLS_RND_RANDOM, &v, sizeof v); rv < 0) {
      return Error(gnutls_strerror(rv));
    }
    return Error();
  });
  if (!code) {
    // Without randomness no code is safe to hand out, and nothing else is either.
    std::fprintf(stderr, "trust: no randomness: %s\n", code.error().message().c_str());
    std::abort();
  }
  return *code;
}

Policy::Policy(std::shared_ptr<Store> trusted, WallClock now)
    : trusted_(std::move(trusted)),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

CheckResult Policy::Check(std::string_view fingerprint, std::string_view source,
                          std::string_view offered) {
  // A paired device gets in whatever else is going on, without the policy's lock.
  if (trusted_->Get(fingerprint)) return {Verdict::Verified, {}};

  Decision d;
  {
    // Deciding and closing the window happen under one lock, so two viewers arriving together
    // cannot both use the same code.
    std::lock_guard lock(mu_);
    d = decideLocked(source, offered, now_());
  }
  if (!d.pair) return {d.verdict, {}, d.lockedFor, false, d.closedWindow};

  // Saved outside the policy's lock: a slow disk must not hold up other checks.
  std::string label = fmt::format("{} {}", source, labelTime(now_()));
  // A failed save does not change the verdict; its error travels beside it for the caller to
  // report.
  return {d.verdict, trusted_->Set(std::string(fingerprint), label), {}, true, true};
}

// The order of the tests matters: a window without a code admits before any lockout is looked at,
// and a lockout is looked at before any secret is compared.
Policy::Decision Policy::decideLocked(std::string_view source, std::string_view offered,
                                      WallTime now) {
  const bool open = windowOpenLocked(now);
  const bool coded = open && !pairCode_.empty();

  if (!requireAuth_) {  // open mode: nothing is counted, nobody is locked out
    if (open && !coded) {
      closeWindowLocked();
      return {Verdict::Verified, true};
    }
    if (coded && !offered.empty() && codeMatchesLocked(offered)) {
      closeWindowLocked();
      return {Verdict::Verified, true};
    }
    return {Verdict::Unverified, false};
  }

  if (open && !coded) {  // first come, first paired
    closeWindowLocked();
    return {Verdict::Verified, true};
  }
  // Neither an empty offer nor one with nothing to be compared with counts as a failure, so such
  // viewers never lock their host out.
  if (offered.empty()) return {Verdict::Untrusted, false};
  if (password_.empty() && !coded) return {Verdict::Untrusted, false};

  // Records go by host without the port, since a new connection from the same host would otherwise
  // start with a clean record.
  const std::string host(HostOfAddress(source));
  auto it = sources_.find(host);
  // Even the right password is refused here, and wrong ones are not counted, so retrying does not
  // lengthen the lockout. It is over at the very instant lockedUntil is reached.
  if (it != sources_.end() && it->second.lockedUntil > now) {
    return {Verdict::Locked, false, it->second.lockedUntil - now};
  }

  if (coded && codeMatchesLocked(offered)) {
    closeWindowLocked();
    if (it != sources_.end()) sources_.erase(it);
    return {Verdict::Verified, true};
  }
  if (!password_.empty() && constantTimeEqual(offered, password_)) {
    // A password admits without pairing: nothing is stored, and an open window stays open.
    if (it != sources_.end()) sources_.erase(it);
    return {Verdict::Verified, false};
  }

  // A wrong offer.
  const bool closes = coded && ++pairFails_ >= FailsToCloseWindow;
  if (closes) closeWindowLocked();
  if (it == sources_.end()) {
    // Room is made before the insert, so the new record cannot be the one evicted.
    makeRoomLocked(now);
    it = sources_.emplace(host, Source{}).first;
  }
  Source& s = it->second;
  // Both quiet times are measured from the previous failure, so these tests must come before
  // lastFail is updated.
  if (now - s.lastFail > failQuiet) s.fails = 0;
  if (now - s.lastFail > strikeQuiet) s.strikes = 0;
  s.fails++;
  s.lastFail = now;
  if (s.fails >= FailsToLock) {
    // The run restarts, so a full set of wrong offers is needed for the next lockout; the strike
    // is added after the length is worked out, which makes the first one a minute.
    s.fails = 0;
    s.lockedUntil = std::chrono::time_point_cast<WallTime::duration>(now + lockoutFor(s.strikes));
    s.strikes++;
    return {Verdict::BadCode, false, s.lockedUntil - now, closes};
  }
  return {Verdict::BadCode, false, {}, closes};
}

bool Policy::LockedOut(std::string_view source) const {
  std::lock_guard lock(mu_);
  const WallTime now = now_();
  if (!requireAuth_ || (windowOpenLocked(now) && pairCode_.empty())) return false;
  auto it = sources_.find(std::string(HostOfAddress(source)));
  return it != sources_.end() && it->second.lockedUntil > now;
}

// Only the offer is normalised, so the stored code must already be plain digits. Callers first
// make sure a code is set, because an offer of just spaces would equal an empty one.
bool Policy::codeMatchesLocked(std::string_view offered) const {
  return constantTimeEqual(detail::asCode(offered), pairCode_);
}

// The zero time marks a window that was closed, which Explain tells apart from one that ran out.
void Policy::closeWindowLocked() {
  pairUntil_ = WallTime{};
  pairCode_.clear();
  pairFails_ = 0;
}

// Stale, unlocked records go first; if that is not enough, those with the oldest last failure
// follow, locked or not.
void Policy::makeRoomLocked(WallTime now) {
  if (sources_.size() < MaxSources) return;
  std::erase_if(sources_, [&](const auto& entry) {
    const Source& s = entry.second;
    return s.lockedUntil <= now && now - s.lastFail > failQuiet;
  });
  while (sources_.size() >= MaxSources) {
    auto oldest = std::min_element(
        sources_.begin(), sources_.end(),
        [](const auto& a, const auto& b) { return a.second.lastFail < b.second.lastFail; });
    sources_.erase(oldest);
  }
}

std::string Policy::Explain(std::string_view offered) const {
  std::string out;
  std::string code = detail::asCode(offered);
  if (code.size() == 6 &&
      std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    out = "offered a 6-digit code";
  } else if (size_t n = countCodePoints(offered); n == 0) {
    out = "nothing offered";
  } else {
    // Only the length is told, never the text, as it may be a real password.
    out = fmt::format("offered a password, length {}", n);
  }

  std::lock_guard lock(mu_);
  const WallTime now = now_();
  if (windowOpenLocked(now) && !pairCode_.empty()) {
    out += fmt::format("; pairing open, {} left", FormatDuration(wholeSeconds(pairUntil_ - now)));
  } else if (windowOpenLocked(now)) {
    out += "; pairing open without a code";
  } else if (pairUntil_ == WallTime{}) {
    out += "; pairing not open";
  } else {
    out += fmt::format("; pairing ran out {} ago", FormatDuration(wholeSeconds(now - pairUntil_)));
  }
  out += password_.empty() ? "; no host password" : "; host password set";
  return out;
}

// Replaces any window still open and restarts its count of wrong codes. An empty code pairs the
// first unpaired viewer to come.
void Policy::OpenPairing(std::string code, Duration d) {
  std::lock_guard lock(mu_);
  pairUntil_ = std::chrono::time_point_cast<WallTime::duration>(now_() + d);
  pairCode_ = std::move(code);
  pairFails_ = 0;
}

void Policy::ClosePairing() {
  std::lock_guard lock(mu_);
  closeWindowLocked();
}

// Empty both when no window is open and when the open one has no code; PairingOpen tells the two
// apart.
std::string Policy::PairingCode() const {
  std::lock_guard lock(mu_);
  return windowOpenLocked(now_()) ? pairCode_ : std::string();
}

bool Policy::PairingOpen() const {
  std::lock_guard lock(mu_);
  return windowOpenLocked(now_());
}

void Policy::SetRequireAuth(bool on) {
  std::lock_guard lock(mu_);
  requireAuth_ = on;
}

bool Policy::RequireAuth() const {
  std::lock_guard lock(mu_);
  return requireAuth_;
}

void Policy::SetPassword(std::string password) {
  std::lock_guard lock(mu_);
  password_ = std::move(password);
}

Error Policy::Revoke(std::string_view fingerprint) { return trusted_->Delete(fingerprint); }

size_t Policy::TrustedCount() const { return trusted_->Len(); }

}  // namespace vl::trust
