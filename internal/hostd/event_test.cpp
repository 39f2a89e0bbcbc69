/*
 * Pins the exact bytes of an event's JSON line: member order, which zero values are left out, and
 * how text is escaped. Two table tests compare EncodeEvent and AppendJSONString with literal
 * expected strings, so a change in order or escaping fails them. A third parses encoded lines with
 * nlohmann::json, checking that what a separate parser reads back matches the text that went in.
 */
#include "hostd/event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vl::hostd {
namespace {

Event named(std::string name) {
  Event e;
  e.Event = std::move(name);
  return e;
}

TEST(EncodeEvent, MembersOrderAndOmitRules) {
  Event ready = named("ready");
  ready.Schema = 1;
  ready.Version = "0.2.1";
  ready.PID = 4242;
  ready.Listen = "127.0.0.1:7467";
  ready.Display = "pattern";
  ready.Width = 1280;
  ready.Height = 720;
  ready.DPI = 96;
  ready.Identity = "ab12";
  ready.FPS = 30;
  // Paired and RequireAuth are optional, so being set is enough to write them: the expected line
  // has "paired":0 and "requireAuth":false. TestMode is a plain bool and shows up only because it
  // is true.
  ready.Paired = 0;
  ready.RequireAuth = false;
  ready.TestMode = true;
  ready.Source = "pattern";
  ready.InputMode = "logged";

  // Schema and TestMode keep their zero values here and must be absent, while the four counters
  // set to 0 must appear.
  Event status = named("status");
  status.ID = "7";
  status.Trusted = {"aa", "bb"};
  status.RequireAuth = true;
  status.Frames = 0;
  status.Inputs = 0;
  status.Uptime = 0;
  status.Dropped = 0;

  Event pairing = named("pairing");
  pairing.ID = "p";
  pairing.ExpiresIn = 0;

  Event connected = named("connected");
  connected.Identity = "ff";
  connected.Name = "probe";
  connected.Protocol = 0;
  connected.Addr = "[::1]:5000";

  // Sets each member to a nonzero value, so its expected line fixes the complete order. A member
  // added to Event needs a value here too, or its place goes unchecked.
  Event all = named("x");
  all.Schema = -1;
  all.ID = "i";
  all.Version = "v";
  all.PID = 1;
  all.Listen = "l";
  all.Display = "d";
  all.Width = 2;
  all.Height = 3;
  all.DPI = 4;
  all.Identity = "id";
  all.Name = "n";
  all.Protocol = 2;
  all.Code = "123456";
  all.ExpiresIn = 300;
  all.Addr = "a";
  all.Reason = "r";
  all.ErrorCode = "e";
  all.Message = "m";
  all.FPS = 60;
  all.Trusted = {"t"};
  all.Paired = 5;
  all.RequireAuth = true;
  all.TestMode = true;
  all.Source = "s";
  all.InputMode = "im";
  all.Clipboard = "both";
  // The largest uint64_t, 2^64-1; a detour through a signed 64-bit integer would print -1.
  all.Frames = 18446744073709551615u;
  all.Inputs = 9;
  all.Uptime = 10;
  all.Dropped = 11;

  // The Event{} case shows the exception to the omit rule: "event" is written even when empty.
  const struct {
    Event ev;
    std::string want;
  } cases[] = {
      {ready,
       R"({"schema":1,"event":"ready","version":"0.2.1","pid":4242,"listen":"127.0.0.1:7467",)"
       R"("display":"pattern","width":1280,"height":720,"dpi":96,"identity":"ab12","fps":30,)"
       R"("paired":0,"requireAuth":false,"testMode":true,"source":"pattern","inputMode":"logged"})"
       "\n"},
      {status,
       R"({"event":"status","id":"7","trusted":["aa","bb"],"requireAuth":true,"frames":0,)"
       R"("inputs":0,"uptime":0,"dropped":0})"
       "\n"},
      {pairing, R"({"event":"pairing","id":"p","expiresIn":0})" "\n"},
      {connected,
       R"({"event":"connected","identity":"ff","name":"probe","protocol":0,"addr":"[::1]:5000"})"
       "\n"},
      {named("stopped"), R"({"event":"stopped"})" "\n"},
      {Event{}, R"({"event":""})" "\n"},
      {all,
       R"({"schema":-1,"event":"x","id":"i","version":"v","pid":1,"listen":"l","display":"d",)"
       R"("width":2,"height":3,"dpi":4,"identity":"id","name":"n","protocol":2,"code":"123456",)"
       R"("expiresIn":300,"addr":"a","reason":"r","errorCode":"e","message":"m","fps":60,)"
       R"("trusted":["t"],"paired":5,"requireAuth":true,"testMode":true,"source":"s",)"
       R"("inputMode":"im","clipboard":"both","frames":18446744073709551615,"inputs":9,"uptime":10,"dropped":11})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeEvent(c.ev), c.want);
}

// Inputs holding a zero byte need the explicit length, since a plain literal would end there. The
// last case checks that a cut-short sequence doesn't swallow the "<" after it, which must still be
// escaped.
TEST(AppendJSONString, Escapes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                // cut short: one per byte
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xE2\x82<", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\u003c\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Whatever a text holds, its line is one line of valid JSON that reads back as
// the text (with bytes that are not UTF-8 as U+FFFD).
TEST(EncodeEvent, TextsReadBack) {
  // Ascending order matters: each possible lead byte is followed by the next higher value, never
  // by a continuation byte (0x80 to 0xBF), so no valid multi-byte sequence forms by accident.
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  const std::string texts[] = {
      every,
      "</script><!-- & \xE2\x80\xA8 \xE2\x80\xA9 -->",
      "line\nbreak\r\n caf\xC3\xA9 \xF0\x9F\x98\x80",
  };
  for (const auto& t : texts) {
    Event e = named("error");
    e.Message = t;
    e.Trusted = {t, "x"};
    const std::string line = EncodeEvent(e);
    // The first line feed must be the last byte, so those inside the texts have to come out
    // escaped.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('<'), std::string::npos);
    // Works because no text holds another valid character starting with 0xE2; the lone 0xE2 in
    // every turns into U+FFFD, whose bytes are EF BF BD.
    EXPECT_EQ(line.find('\xE2'), std::string::npos) << "U+2028/9 must be escaped";
    nlohmann::json j = nlohmann::json::parse(line);
    std::string want;  // every byte above 0x7F here stands alone, so each is one U+FFFD
    for (char c : t) want += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : "\xEF\xBF\xBD";
    // The other texts are valid UTF-8 and must return unchanged; the loop above would have turned
    // the two bytes of U+00E9 into two U+FFFD.
    if (t != every) want = t;
    EXPECT_EQ(j.at("message").get<std::string>(), want);
    // List elements must be escaped just as plain text members are.
    EXPECT_EQ(j.at("trusted").at(0), j.at("message"));
  }
}

}  // namespace
}  // namespace vl::hostd
