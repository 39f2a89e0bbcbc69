/*
 * Checks both address functions against tables of input and expected text. Well-formed addresses
 * stand beside malformed ones, which have to come back unchanged.
 */
#include "base/addr.h"

#include <gtest/gtest.h>

#include <string>

namespace vl {
namespace {

// "host:" is split although its port is empty, while "[::1]" keeps its brackets because no colon
// follows them.
TEST(HostOfAddress, SplitsOffThePortOrKeepsTheWhole) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1.2.3.4:5", "1.2.3.4"},
      {"192.0.2.1:443", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::1]:0", "::1"},
      {"example.com:80", "example.com"},
      {"viewer.local:5000", "viewer.local"},
      {"host:", "host"},
      {"::1", "::1"},                    // too many colons: whole text
      {"2001:db8::1", "2001:db8::1"},
      {"host", "host"},                  // no port
      {"192.0.2.1", "192.0.2.1"},
      {"[::1]", "[::1]"},                // no port
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"[::1]x:80", "[::1]x:80"},        // junk after the bracket
      {"a[b:80", "a[b:80"},
      {"host]:1", "host]:1"},
      {"", ""},
  };
  // The result is a view into c.in, which the table keeps alive during the comparison.
  for (const Case& c : cases) EXPECT_EQ(HostOfAddress(c.in), c.want) << c.in;
}

// "::1" has two colons and gains brackets before its port; "host:7001" has one and stays.
// "[[::1]]" stays too, as its first closing bracket is not its last character.
TEST(WithDefaultPort, AddsThePortOnlyWhereNoneIsGiven) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"host", "host:7000"},
      {"192.0.2.1", "192.0.2.1:7000"},
      {"[2001:db8::1]", "[2001:db8::1]:7000"},
      {"2001:db8::1", "[2001:db8::1]:7000"},
      {"::1", "[::1]:7000"},
      {"host:7001", "host:7001"},
      {"192.0.2.1:0", "192.0.2.1:0"},
      {"[::1]:9", "[::1]:9"},
      {"host:", "host:"},        // an empty port is the transport's to refuse
      {"", ""},                  // still missing for the caller's own check
      {"[]", "[]"},
      {"[::1", "[::1"},
      {"[::1]x", "[::1]x"},
      {"[[::1]]", "[[::1]]"},
      {"a[b", "a[b"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithDefaultPort(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vl
