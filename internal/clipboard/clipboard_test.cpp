/*
 * Exercises the platform-free half of the clipboard: the rules of Check, the line end conversions,
 * and the delivery to watchers and the error handler. The first two run through tables of cases.
 * The delivery is driven by a small subclass that publishes and reports on the caller's own task,
 * so its results can be compared right after each call, with no waiting.
 */
#include "clipboard/clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::clipboard {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Check, WhatMayCross) {
  const struct {
    const char* name;
    std::string text;
    const Error* want;  // null: it may cross
    std::string message;
  } cases[] = {
      {"one byte", "a", nullptr, ""},
      {"the limit", std::string(MaxText, 'a'), nullptr, ""},
      {"characters of every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr, ""},
      {"control characters", "\t\r\n\x01\x7F", nullptr, ""},
      {"empty", "", &ErrEmpty, "clipboard: empty text"},
      {"a byte over", std::string(MaxText + 1, 'a'), &ErrTooLarge,
       "clipboard: a text of 1048577 bytes is over the 1 MiB limit (1048576 bytes)"},
      {"a stray byte", "ab\xFF", &ErrNotText, "clipboard: the text is not UTF-8 (byte 3 of 3)"},
      {"a cut character", "\xC3", &ErrNotText, "clipboard: the text is not UTF-8 (byte 1 of 1)"},
      {"an overlong form", "\xC0\xAF", &ErrNotText, "clipboard: the text is not UTF-8 (byte 1 of 2)"},
      {"a surrogate", "x\xED\xA0\x80", &ErrNotText, "clipboard: the text is not UTF-8 (byte 2 of 4)"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", &ErrNotText, "clipboard: the text is not UTF-8 (byte 1 of 4)"},
      {"NUL", std::string("ab\0", 3), &ErrNotText, "clipboard: the text holds a NUL character (byte 3 of 3)"},
  };
  for (const auto& c : cases) {
    Error err = Check(c.text);
    if (!c.want) {
      // An Error converts to true when it holds a problem, so false means that the text may cross.
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      continue;
    }
    EXPECT_TRUE(Is(err, *c.want)) << c.name << ": " << err.message();
    // Positions in the messages count from 1 and name the start of the bad sequence: for
    // "x\xED\xA0\x80" decoding fails at index 1, so the message says byte 2, although \xED alone
    // could begin a character.
    EXPECT_EQ(err.message(), c.message) << c.name;
  }
}

TEST(LineEnds, BothWays) {
  const struct {
    std::string crlf, lf;
  } cases[] = {
      {"", ""},
      {"one", "one"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"\r\n\r\n", "\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLF(c.crlf), c.lf);
    // The table works in both directions because its left column has no lone LF and its right
    // column no CR LF.
    EXPECT_EQ(ToCRLF(c.lf), c.crlf);
  }
  // A lone CR is a character of the text, not a line end, either way; a line end
  // already in Windows' form stays as it is.
  EXPECT_EQ(ToLF("a\rb\r"), "a\rb\r");
  EXPECT_EQ(ToCRLF("a\rb\r"), "a\rb\r");
  EXPECT_EQ(ToCRLF("a\r\nb\nc"), "a\r\nb\r\nc");
  EXPECT_EQ(ToLF("a\r\r\nb"), "a\r\nb");
}

// A clipboard whose desktop is the test.
class handMade final : public Clipboard {
 public:
  // Unlike a real desktop's Set, this neither runs Check nor remembers a Close, so what the test
  // sees comes from the base class alone.
  Error Set(std::string text) override {
    publish(text);
    return Error();
  }
  void Close() override { silence(); }
  void trouble(const Error& e) { report(e); }
};

TEST(Clipboard, WatchersHearEveryTextUntilTheyLeave) {
  handMade c;
  std::vector<std::string> a, b;
  std::vector<std::string> troubles;
  const uint64_t ida = c.Watch([&](const std::string& t) { a.push_back("a:" + t); });
  ASSERT_FALSE(c.Set("one"));
  // Registered after "one" was published: earlier texts are not replayed, so b starts with "two".
  const uint64_t idb = c.Watch([&](const std::string& t) { b.push_back("b:" + t); });
  ASSERT_FALSE(c.Set("two"));
  c.Unwatch(ida);
  ASSERT_FALSE(c.Set("three"));
  // No handler is set yet, so report drops this one; it is not kept for the handler that comes
  // next.
  c.trouble(Error("unheard: nobody listens yet"));
  c.OnError([&](const Error& e) { troubles.push_back(e.message()); });
  c.trouble(Error("heard"));
  EXPECT_THAT(a, ElementsAre("a:one", "a:two"));
  EXPECT_THAT(b, ElementsAre("b:two", "b:three"));
  EXPECT_THAT(troubles, ElementsAre("heard"));

  // Once closed, nobody hears anything, and ids are not handed out twice.
  c.Close();
  // Set still returns no error here, since this subclass never gives ErrClosed; it is silent_ that
  // keeps "four" from b.
  ASSERT_FALSE(c.Set("four"));
  c.trouble(Error("after"));
  EXPECT_THAT(b, ElementsAre("b:two", "b:three"));
  EXPECT_THAT(troubles, ElementsAre("heard"));
  EXPECT_NE(ida, idb);
  // silence has already emptied the map, and erasing an id that is not there does nothing.
  c.Unwatch(idb);  // harmless after Close
}

}  // namespace
}  // namespace vl::clipboard
