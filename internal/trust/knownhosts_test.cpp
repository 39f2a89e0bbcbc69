#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/tempdir.h"
#include "trust/trust.h"

namespace vl::trust {

void PrintTo(KnownHosts::Standing s, std::ostream* os) {
  static const char* names[] = {"Known", "New", "Changed", "Unconfirmed"};
  *os << names[static_cast<size_t>(s)];
}

namespace {

namespace fs = std::filesystem;
using S = KnownHosts::Standing;

const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

class KnownHostsTest : public testsupport::TempDirTest {
 protected:
  std::shared_ptr<KnownHosts> open() {
    Result<std::shared_ptr<KnownHosts>> h = KnownHosts::Open(path("known_hosts.json"));
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h ? *h : nullptr;
  }
};

// Entries are by host and port; an entry an earlier viewer kept by the address
// alone stands for its ports until one of them shows it is that entry's.
TEST_F(KnownHostsTest, HostAndPortWithOldEntriesByAddress) {
  struct look {
    std::string addr, fp;
    S want;
    std::string stored = "";
  };
  struct {
    std::string name;
    std::string file;                              // the file before
    std::vector<std::pair<std::string, std::string>> remember;  // address, fingerprint
    std::vector<look> looks;
    std::string after;  // the file after
  } cases[] = {
      {"first sight, then two hosts on two ports", "",
       {{"192.0.2.1:7000", A}, {"192.0.2.1:7001", B}},
       {{"192.0.2.1:7000", A, S::Known}, {"192.0.2.1:7001", B, S::Known}, {"192.0.2.1:7001", A, S::Changed, B},
        {"192.0.2.1:7002", C, S::New}},
       "{\n  \"192.0.2.1:7000\": \"" + A + "\",\n  \"192.0.2.1:7001\": \"" + B + "\"\n}"},
      {"an old entry stands for every port of its address", "{\"192.0.2.1\": \"" + A + "\"}", {},
       {{"192.0.2.1:7000", A, S::Known}, {"192.0.2.1:7001", B, S::Changed, A}, {"192.0.2.9:7000", B, S::New}},
       "{\"192.0.2.1\": \"" + A + "\"}"},
      {"and becomes the entry of the port that shows its fingerprint", "{\"192.0.2.1\": \"" + A + "\"}",
       {{"192.0.2.1:7001", A}},
       {{"192.0.2.1:7001", A, S::Known}, {"192.0.2.1:7000", B, S::New}},
       "{\n  \"192.0.2.1:7001\": \"" + A + "\"\n}"},
      {"an old entry of IPv6 and a name", "{\"2001:db8::1\": \"" + A + "\", \"desk.example\": \"" + B + "\"}",
       {{"[2001:db8::1]:7000", A}},
       {{"[2001:db8::1]:7000", A, S::Known}, {"desk.example:7000", B, S::Known}, {"desk.example:7000", A, S::Changed, B}},
       "{\n  \"[2001:db8::1]:7000\": \"" + A + "\",\n  \"desk.example\": \"" + B + "\"\n}"},
      {"a port's own entry wins over the old one", "{\"192.0.2.1\": \"" + A + "\", \"192.0.2.1:7000\": \"" + B + "\"}",
       {{"192.0.2.1:7000", C}},
       {{"192.0.2.1:7000", B, S::Known}, {"192.0.2.1:7000", A, S::Changed, B}, {"192.0.2.1:7000", C, S::Changed, B}},
       "{\"192.0.2.1\": \"" + A + "\", \"192.0.2.1:7000\": \"" + B + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("known_hosts.json"));
    if (!c.file.empty()) put(path("known_hosts.json"), c.file);
    auto h = open();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Quarantined(), "");
    for (const auto& [addr, fp] : c.remember) {
      Result<std::string> stands = h->Remember(addr, fp);
      ASSERT_TRUE(stands.ok()) << stands.error().message();
    }
    for (const look& l : c.looks) {
      KnownHosts::Sight s = h->Look(l.addr, l.fp);
      EXPECT_EQ(s.standing, l.want) << l.addr << " " << l.fp.substr(0, 1);
      EXPECT_EQ(s.stored, l.stored) << l.addr;
    }
    EXPECT_EQ(get(path("known_hosts.json")), c.after);
  }
}

TEST_F(KnownHostsTest, AcceptingReplacesWhatWasKept) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Remember("192.0.2.1:7000", A).ok());
  EXPECT_EQ(h->Remember("192.0.2.1:7000", B).value_or(""), A) << "first sight does not replace";
  EXPECT_EQ(h->Look("192.0.2.1:7000", B).standing, S::Changed);
  ASSERT_FALSE(h->Accept("192.0.2.1:7000", B));
  EXPECT_EQ(h->Look("192.0.2.1:7000", B).standing, S::Known);
  EXPECT_EQ(h->Look("192.0.2.1:7000", A).stored, B);
  // Another process sees it.
  EXPECT_EQ(open()->Look("192.0.2.1:7000", B).standing, S::Known);
}

// A damaged file is moved aside; as long as it lies there, no host is trusted at
// first sight (it could be one the file knew, with another identity), but one the
// person accepted is known.
TEST_F(KnownHostsTest, AfterADamagedFileNoHostIsTrustedAtFirstSight) {
  put(path("known_hosts.json"), "{\"192.0.2.1:7000\": \"" + A.substr(1));
  auto h = open();
  ASSERT_TRUE(h);
  const std::string moved = h->Quarantined();
  EXPECT_THAT(moved, ::testing::StartsWith(path("known_hosts.json.corrupt-")));
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_EQ(h->Look("192.0.2.1:7000", B).standing, S::Unconfirmed);
  ASSERT_FALSE(h->Accept("192.0.2.1:7000", B));
  EXPECT_EQ(h->Look("192.0.2.1:7000", B).standing, S::Known);

  // The next run: the file is whole, the moved one still there.
  auto next = open();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Quarantined(), moved);
  EXPECT_EQ(next->Look("192.0.2.1:7000", B).standing, S::Known);
  EXPECT_EQ(next->Look("192.0.2.1:7001", C).standing, S::Unconfirmed);

  // Once the person removes it, first sight is trusted again.
  fs::remove(moved);
  auto later = open();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Quarantined(), "");
  EXPECT_EQ(later->Look("192.0.2.1:7001", C).standing, S::New);
}

}  // namespace
}  // namespace vl::trust
