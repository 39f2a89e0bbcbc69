#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "base/sys.h"
#include "testsupport/tempdir.h"
#include "trust/internal.h"
#include "trust/trust.h"

namespace vl::trust {

void PrintTo(Verdict v, std::ostream* os) {
  static const char* names[] = {"Verified", "Untrusted", "BadCode", "Locked", "Unverified"};
  *os << (static_cast<size_t>(v) < 5 ? names[static_cast<size_t>(v)] : "?");
}

namespace {

using namespace std::chrono_literals;
using V = Verdict;

const std::string unpairedFP(64, 'a');  // an unpaired viewer
const std::string pairedFP(64, 'b');

// A clock that moves only when told to.
class FakeClock {
 public:
  explicit FakeClock(WallTime start) : ns_(start.time_since_epoch().count()) {}
  WallTime now() const { return WallTime(WallTime::duration(ns_.load())); }
  void advance(std::chrono::nanoseconds d) {
    ns_ += std::chrono::duration_cast<WallTime::duration>(d).count();
  }
  WallClock fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<WallTime::rep> ns_;
};

class PolicyTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto s = OpenStore(path("trusted.json"));
    ASSERT_TRUE(s.ok());
    store_ = *s;
    policy_ = std::make_unique<Policy>(store_, clock_.fn());
  }
  Verdict check(const std::string& src, const std::string& offered, const std::string& fp = unpairedFP) {
    CheckResult r = policy_->Check(fp, src, offered);
    EXPECT_FALSE(r.err) << r.err.message();
    return r.verdict;
  }

  FakeClock clock_{WallTime(std::chrono::seconds(1717236000))};  // June 2024
  std::shared_ptr<Store> store_;
  std::unique_ptr<Policy> policy_;
};

TEST_F(PolicyTest, StartsStrictWithoutWindowOrPassword) {
  EXPECT_TRUE(policy_->RequireAuth());
  EXPECT_EQ(policy_->PairingCode(), "");
  EXPECT_EQ(policy_->Explain(""), "nothing offered; pairing not open; no host password");
  EXPECT_EQ(check("1.2.3.4:5", "123456"), V::Untrusted);
}

TEST_F(PolicyTest, PairedDeviceAlwaysGetsIn) {
  ASSERT_FALSE(store_->Set(pairedFP, "label"));
  // Lock its host out first.
  policy_->SetPassword("secret");
  for (int i = 0; i < 5; i++) EXPECT_EQ(check("10.0.0.1:1", "wrong"), V::BadCode);
  ASSERT_EQ(check("10.0.0.1:2", "secret"), V::Locked);

  for (bool strict : {true, false}) {
    policy_->SetRequireAuth(strict);
    EXPECT_EQ(policy_->LockedOut("10.0.0.1:3"), strict);
    for (std::string code : {"", "123456"}) {
      policy_->OpenPairing(code, 5min);
      // A window without a code lets anyone in, locked out or not.
      EXPECT_EQ(policy_->LockedOut("10.0.0.1:3"), strict && !code.empty());
      EXPECT_EQ(check("10.0.0.1:3", "", pairedFP), V::Verified);
      EXPECT_EQ(check("10.0.0.1:3", "bad", pairedFP), V::Verified);
      // Nothing was used up: the window is still there.
      EXPECT_THAT(policy_->Explain(""), ::testing::HasSubstr("pairing open"));
    }
    policy_->ClosePairing();
    EXPECT_EQ(check("10.0.0.1:3", "", pairedFP), V::Verified);
  }
  EXPECT_EQ(store_->Get(pairedFP), "label");
  EXPECT_EQ(policy_->TrustedCount(), 1u);
}

TEST_F(PolicyTest, OpenMode) {
  policy_->SetRequireAuth(false);
  EXPECT_EQ(check("1.1.1.1:1", ""), V::Unverified);
  EXPECT_EQ(check("1.1.1.1:1", "123456"), V::Unverified);

  // Wrong or missing codes are let in unverified and not counted.
  policy_->OpenPairing("123456", 5min);
  for (int i = 0; i < 30; i++) {
    EXPECT_EQ(check("1.1.1.1:1", i % 2 ? "654321" : ""), V::Unverified);
  }
  EXPECT_EQ(policy_->PairingCode(), "123456");
  EXPECT_EQ(check("1.1.1.1:1", "123456"), V::Verified);
  EXPECT_TRUE(store_->Get(unpairedFP).has_value());
  EXPECT_EQ(policy_->PairingCode(), "");

  // A window without code pairs the first viewer, whatever it offers.
  const std::string other(64, 'c');
  policy_->OpenPairing("", 5min);
  EXPECT_EQ(check("1.1.1.1:1", "x", other), V::Verified);
  EXPECT_TRUE(store_->Get(other).has_value());
  EXPECT_EQ(check("1.1.1.1:1", "x", std::string(64, 'd')), V::Unverified);
}

TEST_F(PolicyTest, StrictModeWithoutAUsableOffer) {
  // A coded window and no offer: refused, not counted.
  policy_->OpenPairing("123456", 5min);
  for (int i = 0; i < 20; i++) EXPECT_EQ(check("2.2.2.2:1", ""), V::Untrusted);
  EXPECT_EQ(check("2.2.2.2:1", "123456"), V::Verified);

  // No window and no password: an offer is of no use.
  EXPECT_EQ(check("2.2.2.2:1", "123456", std::string(64, 'e')), V::Untrusted);

  // A window without code admits the first comer, even with nothing offered.
  policy_->OpenPairing("", 5min);
  EXPECT_EQ(check("2.2.2.2:1", "", std::string(64, 'f')), V::Verified);
  EXPECT_EQ(check("2.2.2.2:1", "", std::string(64, '0')), V::Untrusted);
  EXPECT_EQ(store_->Len(), 2u);
}

TEST_F(PolicyTest, RightCodePairsSavesLabelAndForgivesTheHost) {
  policy_->OpenPairing("012345", 5min);
  for (int i = 0; i < 4; i++) EXPECT_EQ(check("192.0.2.1:4000", "999999"), V::BadCode);
  clock_.advance(90s);
  EXPECT_EQ(check("192.0.2.1:4001", " 01-23 45\t"), V::Verified);

  sys::LocalTime t = sys::Local(clock_.now());
  const std::string label = fmt::format("192.0.2.1:4001 {:04d}-{:02d}-{:02d} {:02d}:{:02d}", t.year,
                                        t.month, t.day, t.hour, t.minute);
  EXPECT_EQ(store_->Get(unpairedFP), label);
  auto reread = OpenStore(path("trusted.json"));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)->Get(unpairedFP), label);  // saved at once

  EXPECT_EQ(policy_->PairingCode(), "");
  EXPECT_THAT(policy_->Explain(""), ::testing::HasSubstr("pairing not open"));

  // The host's four failures were forgotten: four more do not lock it.
  policy_->OpenPairing("111111", 5min);
  const std::string next(64, '1');
  for (int i = 0; i < 4; i++) EXPECT_EQ(check("192.0.2.1:4002", "222222", next), V::BadCode);
  EXPECT_EQ(check("192.0.2.1:4003", "111111", next), V::Verified);
}

TEST_F(PolicyTest, PairingThatCannotBeSavedStillAdmits) {
  put(path("plain"), "x");
  auto broken = std::make_shared<Store>(path("plain/trusted.json"));
  Policy p(broken, clock_.fn());
  p.OpenPairing("123456", 1min);
  CheckResult r = p.Check(unpairedFP, "[::1]:9", "123456");
  EXPECT_EQ(r.verdict, V::Verified);
  EXPECT_TRUE(r.err);
  // Paired in memory for the life of the process.
  r = p.Check(unpairedFP, "[::1]:9", "");
  EXPECT_EQ(r.verdict, V::Verified);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(p.TrustedCount(), 1u);
}

TEST_F(PolicyTest, LockoutLadder) {
  policy_->SetPassword("hunter2");
  const std::string src = "198.51.100.9:5000";
  for (auto lock : {1min, 2min, 4min, 8min, 15min, 15min}) {
    SCOPED_TRACE(lock.count());
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(check(src, "nope"), V::BadCode);
      clock_.advance(1s);
    }
    EXPECT_FALSE(policy_->LockedOut(src));
    EXPECT_EQ(check(src, "nope"), V::BadCode);  // the fifth locks
    EXPECT_TRUE(policy_->LockedOut("198.51.100.9:1"));  // any port of the host
    EXPECT_FALSE(policy_->LockedOut("198.51.100.10:5000"));
    EXPECT_EQ(check(src, "hunter2"), V::Locked);
    clock_.advance(lock - 1ns);
    EXPECT_EQ(check(src, "hunter2"), V::Locked);
    EXPECT_EQ(check(src, "nope"), V::Locked);  // not counted
    EXPECT_TRUE(policy_->LockedOut(src));
    clock_.advance(1ns);
    EXPECT_FALSE(policy_->LockedOut(src));
  }
  // After more than 30 quiet minutes the ladder starts again.
  clock_.advance(30min + 1s);
  for (int i = 0; i < 5; i++) EXPECT_EQ(check(src, "nope"), V::BadCode);
  clock_.advance(1min - 1ns);
  EXPECT_EQ(check(src, "nope"), V::Locked);
  clock_.advance(1ns);

  // The right password after the lockout gets in and wipes the record, strikes
  // included: the next lockout is short again.
  EXPECT_EQ(check(src, "hunter2"), V::Verified);
  EXPECT_FALSE(store_->Get(unpairedFP).has_value());  // a password does not pair
  for (int i = 0; i < 5; i++) EXPECT_EQ(check(src, "nope"), V::BadCode);
  clock_.advance(1min);
  EXPECT_EQ(check(src, "nope"), V::BadCode);
}

// The refusal says how long the source host stays locked out: from the wrong offer
// that began the lockout on, counting down, and nothing once it is over or for a
// refusal that is not a lockout.
TEST_F(PolicyTest, RefusalsSayHowLongTheLockoutLasts) {
  policy_->SetPassword("pw");
  const std::string src = "203.0.113.9:1";
  auto lockedFor = [&](const std::string& offered) { return policy_->Check(unpairedFP, src, offered).lockedFor; };
  for (int i = 0; i < 4; i++) EXPECT_EQ(lockedFor("x"), 0ns) << "no lockout yet";
  EXPECT_EQ(lockedFor("x"), 1min) << "the fifth wrong offer begins it";
  clock_.advance(20s);
  EXPECT_EQ(lockedFor("pw"), 40s);
  EXPECT_EQ(lockedFor("x"), 40s);
  EXPECT_EQ(policy_->Check(unpairedFP, "203.0.113.9:2", "x").lockedFor, 40s) << "any port of the host";
  clock_.advance(40s);
  EXPECT_EQ(lockedFor("x"), 0ns) << "over: a wrong offer counts again";
  EXPECT_EQ(policy_->Check(unpairedFP, src, "").lockedFor, 0ns) << "nothing offered is no lockout";
}

TEST_F(PolicyTest, QuietTimeRestartsTheRunOfFailures) {
  policy_->SetPassword("pw");
  const std::string src = "203.0.113.5:1";
  for (int i = 0; i < 4; i++) EXPECT_EQ(check(src, "x"), V::BadCode);
  clock_.advance(10min);  // not more than 10 minutes: still counting
  EXPECT_EQ(check(src, "x"), V::BadCode);
  EXPECT_EQ(check(src, "pw"), V::Locked);
  clock_.advance(1min);

  // More than 10 quiet minutes restart the run (else the first of the four below
  // would lock), but the strike stays: the next lockout lasts 2 minutes.
  for (int i = 0; i < 4; i++) EXPECT_EQ(check(src, "x"), V::BadCode);
  clock_.advance(10min + 1s);
  for (int i = 0; i < 4; i++) EXPECT_EQ(check(src, "x"), V::BadCode);
  EXPECT_EQ(check(src, "x"), V::BadCode);
  clock_.advance(2min - 1ns);
  EXPECT_EQ(check(src, "pw"), V::Locked);
  clock_.advance(1ns);
  EXPECT_EQ(check(src, "pw"), V::Verified);
}

TEST_F(PolicyTest, PortsOfOneHostShareARecord) {
  policy_->SetPassword("pw");
  struct Case {
    std::string host, other;
  } cases[] = {
      {"192.0.2.7", "192.0.2.8"},
      {"[2001:db8::7]", "[2001:db8::8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    for (int port = 1000; port < 1005; port++) {
      EXPECT_EQ(check(fmt::format("{}:{}", c.host, port), "x"), V::BadCode);
    }
    EXPECT_EQ(check(c.host + ":2000", "pw"), V::Locked);
    EXPECT_EQ(check(c.other + ":2000", "x"), V::BadCode);
    EXPECT_EQ(check(c.other + ":2001", "pw"), V::Verified);
  }
}

TEST_F(PolicyTest, TenWrongCodesCloseTheWindow) {
  policy_->OpenPairing("424242", 5min);
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(check(fmt::format("10.1.0.{}:7", i), "000000"), V::BadCode);
  }
  // A new window starts counting afresh.
  policy_->OpenPairing("424242", 5min);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(policy_->PairingCode(), "424242");
    EXPECT_EQ(check(fmt::format("10.2.0.{}:7", i), "000000"), V::BadCode);
  }
  EXPECT_EQ(policy_->PairingCode(), "");
  EXPECT_THAT(policy_->Explain(""), ::testing::HasSubstr("pairing not open"));
  EXPECT_EQ(check("10.3.0.1:7", "424242"), V::Untrusted);
  EXPECT_EQ(store_->Len(), 0u);
}

TEST_F(PolicyTest, MakingRoomEvictsTheOldestRecord) {
  policy_->SetPassword("pw");
  for (int i = 0; i < 4; i++) EXPECT_EQ(check("10.9.9.9:1", "x"), V::BadCode);
  clock_.advance(1s);
  for (size_t i = 0; i < Policy::MaxSources - 1; i++) {
    ASSERT_EQ(check(fmt::format("10.{}.{}.1:1", i / 256, i % 256), "x"), V::BadCode);
  }
  // The table is full; the next newcomer pushes out the oldest, 10.9.9.9.
  EXPECT_EQ(check("10.200.0.1:1", "x"), V::BadCode);
  EXPECT_EQ(check("10.9.9.9:1", "x"), V::BadCode);  // its fifth failure, but counted anew
  EXPECT_EQ(check("10.9.9.9:1", "pw"), V::Verified);
}

TEST_F(PolicyTest, MakingRoomDropsStaleRecordsBeforeLockedOnes) {
  policy_->SetPassword("pw");
  const std::string locked = "10.8.8.8:1";
  for (auto lock : {1min, 2min, 4min, 8min}) {
    for (int i = 0; i < 5; i++) check(locked, "x");
    clock_.advance(lock);
  }
  for (int i = 0; i < 5; i++) check(locked, "x");  // locked for 15 minutes from now
  clock_.advance(1s);
  for (size_t i = 0; i < Policy::MaxSources - 1; i++) {
    ASSERT_EQ(check(fmt::format("10.{}.{}.1:1", i / 256, i % 256), "x"), V::BadCode);
  }
  // 11 minutes on, every other record is stale; the locked one is oldest but stays.
  clock_.advance(11min);
  EXPECT_EQ(check("10.200.0.1:1", "x"), V::BadCode);
  EXPECT_EQ(check(locked, "pw"), V::Locked);
}

TEST_F(PolicyTest, Explain) {
  struct Offer {
    std::string offered, want;
  } offers[] = {
      {"123 456", "offered a 6-digit code"},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93-456", "offered a 6-digit code"},
      {"12345", "offered a password, length 5"},
      {"1234567", "offered a password, length 7"},
      {"p\xc3\xa4ss", "offered a password, length 4"},
      {"a\xff", "offered a password, length 2"},
      {" ", "offered a password, length 1"},
      {"", "nothing offered"},
  };
  for (const Offer& o : offers) {
    EXPECT_EQ(policy_->Explain(o.offered), o.want + "; pairing not open; no host password")
        << o.offered;
  }

  policy_->SetPassword("pw");
  policy_->OpenPairing("123456", 300s);
  clock_.advance(500ms);  // 299.5 s left: halves round away from zero
  EXPECT_EQ(policy_->Explain(""), "nothing offered; pairing open, 5m0s left; host password set");
  clock_.advance(900ms);  // 298.6 s
  EXPECT_EQ(policy_->Explain(""), "nothing offered; pairing open, 4m59s left; host password set");
  clock_.advance(298s);  // 0.6 s
  EXPECT_EQ(policy_->Explain(""), "nothing offered; pairing open, 1s left; host password set");
  clock_.advance(600ms);  // exactly at the end: no longer open
  EXPECT_EQ(policy_->Explain(""), "nothing offered; pairing ran out 0s ago; host password set");
  clock_.advance(1h + 44s + 500ms);
  EXPECT_EQ(policy_->Explain(""),
            "nothing offered; pairing ran out 1h0m45s ago; host password set");

  policy_->SetPassword("");
  policy_->OpenPairing("", 1min);
  EXPECT_EQ(policy_->Explain(""), "nothing offered; pairing open without a code; no host password");
  policy_->ClosePairing();
  EXPECT_EQ(policy_->Explain(""), "nothing offered; pairing not open; no host password");
}

TEST_F(PolicyTest, RevokeAndCount) {
  ASSERT_FALSE(store_->Set(pairedFP, "x"));
  EXPECT_EQ(policy_->TrustedCount(), 1u);
  EXPECT_FALSE(policy_->Revoke(pairedFP));
  EXPECT_EQ(policy_->TrustedCount(), 0u);
  EXPECT_EQ(get(path("trusted.json")), "{}");
  EXPECT_EQ(check("1.1.1.1:1", "", pairedFP), V::Untrusted);
  EXPECT_FALSE(policy_->Revoke(pairedFP));  // absent: fine
}

TEST(AsCodeTest, Normalises) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"123456", "123456"},
      {" 12 34 56 ", "123456"},
      {"12-34-56", "123456"},
      {"\t1\n2\v3\f4\r5 6", "123456"},
      {"1\xc2\xa0"
       "2\xe3\x80\x80"
       "3\xe2\x80\x8a"
       "456",
       "123456"},                          // U+00A0 U+3000 U+200A
      {"\xef\xbc\x90\xef\xbc\x99", "09"},  // fullwidth 0 and 9
      {"12a456", "12a456"},
      {"1\xff"
       "2",
       "1\xef\xbf\xbd"
       "2"},  // a stray byte stands for U+FFFD
      {"\xe2\x80\x8b"
       "1",
       "\xe2\x80\x8b"
       "1"},                             // U+200B is not white space
      {"\xe2\x80\x94", "\xe2\x80\x94"},  // nor is an em dash a hyphen
  };
  for (const Case& c : cases) EXPECT_EQ(detail::asCode(c.in), c.want) << c.in;
}

TEST(PairingCodeTest, SixDigitsFromRejectionSampling) {
  std::vector<uint32_t> draws;
  size_t next = 0;
  auto draw = [&](uint32_t& v) {
    v = draws.at(next++);
    return Error();
  };
  struct Case {
    std::vector<uint32_t> draws;
    std::string want;
  } cases[] = {
      {{5}, "000005"},
      {{4293999999u}, "999999"},                        // the last value kept
      {{4294000000u, 4294967295u, 1000000}, "000000"},  // the tail is thrown away
  };
  for (const Case& c : cases) {
    draws = c.draws;
    next = 0;
    Result<std::string> code = detail::codeFromDraws(draw);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, c.want);
    EXPECT_EQ(next, draws.size());
  }
  const Error broken("test: no entropy");
  Result<std::string> failed = detail::codeFromDraws([&](uint32_t&) { return broken; });
  EXPECT_TRUE(Is(failed.error(), broken));

  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string c = NewPairingCode();
    EXPECT_TRUE(std::regex_match(c, std::regex("[0-9]{6}"))) << c;
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 190u);
}

// Run under the sanitizer builds: checks, saves, window changes and readers from many
// threads at once.
TEST_F(PolicyTest, ConcurrentChecksAndChanges) {
  policy_->SetPassword("pw");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> verified{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        std::string fp = fmt::format("{:064x}", (t * 1000 + i) % 7);
        std::string src = fmt::format("10.0.{}.{}:{}", t, i % 5, i);
        std::string offer = i % 3 == 0 ? "pw" : (i % 3 == 1 ? policy_->PairingCode() : "nope");
        CheckResult r = policy_->Check(fp, src, offer);
        if (Admitted(r.verdict)) verified++;
        (void)policy_->Explain(offer);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 40; i++) {
      EXPECT_FALSE(store_->Set(fmt::format("{:064x}", i % 9), "label"));
      (void)store_->Keys();
      if (i % 4 == 0) {
        EXPECT_FALSE(policy_->Revoke(fmt::format("{:064x}", i % 9)));
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; i++) {
      policy_->OpenPairing(i % 2 ? NewPairingCode() : "", 1min);
      policy_->SetRequireAuth(i % 5 != 0);
      (void)policy_->TrustedCount();
      clock_.advance(1s);
      if (i % 3 == 0) policy_->ClosePairing();
      std::this_thread::yield();
    }
  });
  for (size_t i = 0; i + 1 < threads.size(); i++) threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_GT(verified.load(), 0);
  EXPECT_EQ(store_->Keys().size(), store_->Len());
}

}  // namespace
}  // namespace vl::trust
