/*
 * Feeds literal command lines and raw id values to ParseCommand, ParseCommandID and
 * reqID::UnmarshalJSON, and checks both the kind of outcome and the value read. Apart from the
 * deep-nesting test, each test is a table walked by a loop. Where a row carries a Want, the loop
 * passes the error, or an empty Error on success, to checkErr and then compares the parsed value.
 * The syntax-error table compares whole messages instead. The tests share no changing state, so
 * they can run in any order.
 */
#include "hostd/command.h"

#include <gtest/gtest.h>

namespace vl::hostd {
namespace {

// The outcomes the parser's callers can tell apart: the two id errors have sentinels of their own,
// while bad JSON and a member of the wrong type both count as Unreadable.
enum class Want { Ok, IDTooLong, IDNotScalar, Unreadable };

std::string describe(Want w) {
  switch (w) {
    case Want::Ok: return "ok";
    case Want::IDTooLong: return "id too long";
    case Want::IDNotScalar: return "id not a string or number";
    default: return "unreadable";
  }
}

// Checks the error (or its absence) against what the case wants.
void checkErr(const Error& err, Want want, const std::string& line) {
  // Rows run in a loop through the same assertions, so the trace adds the input line to a failure
  // reported from here; without it the source position would not tell which row broke.
  SCOPED_TRACE(line);
  switch (want) {
    case Want::Ok:
      EXPECT_FALSE(err) << err.message();
      break;
    case Want::IDTooLong:
      EXPECT_TRUE(Is(err, ErrIDTooLong)) << (err ? err.message() : "no error");
      break;
    case Want::IDNotScalar:
      EXPECT_TRUE(Is(err, ErrIDNotScalar)) << (err ? err.message() : "no error");
      break;
    case Want::Unreadable:
      // ASSERT leaves checkErr but not the calling test, so the message checks below are skipped
      // when there is no error and the caller's loop still goes on to its next row.
      ASSERT_TRUE(err) << "want " << describe(want);
      // Without this a row meant to show bad JSON outranking a bad id, such as {"id":true,"cmd":},
      // would also pass if the id error came back.
      EXPECT_FALSE(Is(err, ErrIDTooLong) || Is(err, ErrIDNotScalar)) << err.message();
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test. The id sentinels' own texts carry no such prefix.
      EXPECT_EQ(err.message().rfind("hostd: ", 0), 0u) << err.message();
      break;
  }
}

// The other members keep their zero values, so comparing the whole Command also shows that the
// parser wrote nothing else.
Command withCmd(std::string cmd) {
  Command c;
  c.Cmd = std::move(cmd);
  return c;
}

Command withCmdMode(std::string cmd, std::string mode) {
  Command c = withCmd(std::move(cmd));
  c.Mode = std::move(mode);
  return c;
}

Command withValue(int64_t v) {
  Command c;
  c.Value = v;
  return c;
}

// Covers which id wins and how its length is measured. In {"id":true,"id":"b"} the second id is
// read, but the error noted for the first is kept, so the line still fails.
TEST(ParseCommand, Ids) {
  // Both sit exactly at MaxIDLen, and the rows that append one more character reach 65 and are
  // refused. For d64 the digits of the literal are counted, whatever the size of the number.
  const std::string s64(64, 'a'), d64(64, '9');
  std::string e64;  // 32 two-byte letters
  for (int i = 0; i < 32; ++i) e64 += "\xC3\xA9";
  const struct {
    std::string line;
    Want want;
    std::string id;
  } cases[] = {
      {R"({"id":7})", Want::Ok, "7"},
      {R"({"id":"abc"})", Want::Ok, "abc"},
      {R"({"id":null})", Want::Ok, ""},
      {R"({"cmd":"status"})", Want::Ok, ""},
      // Numbers keep their literal text exactly as written.
      {R"({"id":1.50})", Want::Ok, "1.50"},
      {R"({"id":1e3})", Want::Ok, "1e3"},
      {R"({"id":1E+03})", Want::Ok, "1E+03"},
      {R"({"id":-0})", Want::Ok, "-0"},
      {R"({"id":-0.0e-0})", Want::Ok, "-0.0e-0"},
      {R"({"id": 	7 })", Want::Ok, "7"},
      {R"({"id":18446744073709551616})", Want::Ok, "18446744073709551616"},
      {R"({"id":-9223372036854775809})", Want::Ok, "-9223372036854775809"},
      {R"({"id":123456789012345678901234567890.5})", Want::Ok, "123456789012345678901234567890.5"},
      {R"({"id":1e400})", Want::Ok, "1e400"},  // beyond a double, still an id
      {R"({"id":)" + d64 + "}", Want::Ok, d64},
      {R"({"id":)" + d64 + "1}", Want::IDTooLong, ""},
      // Strings are decoded; the limit counts bytes of UTF-8.
      {R"({"id":"a\"b\u00e9\/"})", Want::Ok, "a\"b\xC3\xA9/"},
      {R"({"id":")" + s64 + "\"}", Want::Ok, s64},
      {R"({"id":")" + s64 + "b\"}", Want::IDTooLong, ""},
      {R"({"id":")" + e64 + "\"}", Want::Ok, e64},
      {R"({"id":"\u00e9)" + e64.substr(2) + "x\"}", Want::IDTooLong, ""},
      {R"({"id":true})", Want::IDNotScalar, ""},
      {R"({"id":false})", Want::IDNotScalar, ""},
      {R"({"id":{"a":1}})", Want::IDNotScalar, ""},
      {R"({"id":[7]})", Want::IDNotScalar, ""},
      // Member names match without regard to case; the later duplicate wins.
      {R"({"ID":"x"})", Want::Ok, "x"},
      {R"({"iD":"x"})", Want::Ok, "x"},
      {R"({"\u0069d":"x"})", Want::Ok, "x"},
      {R"({"id":"a","id":"b"})", Want::Ok, "b"},
      {R"({"id":"a","Id":null})", Want::Ok, ""},
      {R"({"id":true,"id":"b"})", Want::IDNotScalar, ""},
      // A bad id outranks a member of the wrong type; bad JSON outranks both.
      {R"({"value":"x","id":true})", Want::IDNotScalar, ""},
      {R"({"id":true,"cmd":})", Want::Unreadable, ""},
      {R"({"id":")" + s64 + "b\"} x", Want::Unreadable, ""},
  };
  for (const auto& c : cases) {
    Result<Command> got = ParseCommand(c.line);
    checkErr(got.ok() ? Error() : got.error(), c.want, c.line);
    // The id is read only from a successful result. If a row that wants an error parses, checkErr
    // has already reported it and its id column means nothing.
    if (got.ok() && c.want == Want::Ok) {
      EXPECT_EQ(got->ID.str(), c.id) << c.line;
    }
  }
}

// Success rows compare every member of Command, and refused rows leave the cmd column empty
// because it is not looked at.
TEST(ParseCommand, MembersAndTypes) {
  Command full;
  full.Schema = 1;
  full.ID = reqID("r1");
  full.Cmd = "pair";
  full.Seconds = 3600;
  full.Fingerprint = "ab";
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal, and the minus sign would be applied only afterwards.
  full.Value = -9223372036854775807 - 1;
  full.Mode = "open";
  Command fps;
  fps.Cmd = "fps";
  fps.Value = 30;
  fps.Schema = 2;
  Command big;
  // The largest value accepted. The lexer reports it as unsigned, so it passes through readInt's
  // range check; the row one higher still fits uint64_t but fails that check.
  big.Value = 9223372036854775807;
  Command seconds;
  seconds.Schema = 7;

  // The row with a raw NUL gives its length, 16: 14 bytes of object, the NUL and an x. Without the
  // length the string would end at the NUL and hold a valid command.
  const struct {
    std::string line;
    Want want;
    Command cmd;
  } cases[] = {
      {R"({"schema":1,"id":"r1","cmd":"pair","seconds":3600,"fingerprint":"ab",)"
       R"("value":-9223372036854775808,"mode":"open"})",
       Want::Ok, full},
      {R"({"CMD":"fps","VALUE":30,"Schema":2})", Want::Ok, fps},
      {"\t {\"cmd\" : \"stop\" } \r\n ", Want::Ok, withCmd("stop")},
      // Long s folds to s, as Unicode case folding has it.
      {"{\"\xC5\xBF" "chema\":7}", Want::Ok, seconds},
      {R"({"value":9223372036854775807})", Want::Ok, big},
      {R"({"value":-0})", Want::Ok, Command{}},
      // Unknown members are skipped whatever they hold.
      {R"({"cmd":"status","x":{"a":[1,{"b":null},"s",true]},"n":1e400,"k":[]})", Want::Ok,
       withCmd("status")},
      // null leaves a member as it was (zero unless an earlier duplicate set it); the
      // id is the exception: a null id is no id.
      {R"({"cmd":null,"value":null,"id":null})", Want::Ok, Command{}},
      {R"({"cmd":"a","cmd":"b"})", Want::Ok, withCmd("b")},
      {R"({"cmd":"a","Cmd":null,"mode":"open","MODE":null})", Want::Ok, withCmdMode("a", "open")},
      {R"({"value":5,"VALUE":null})", Want::Ok, withValue(5)},
      {"null", Want::Ok, Command{}},
      {" null ", Want::Ok, Command{}},
      {"{}", Want::Ok, Command{}},
      {R"({"cmd":"a\u0000b"})", Want::Ok, withCmd(std::string("a\0b", 3))},
      // Integers: whole literals that fit 64 bits only.
      {R"({"value":9223372036854775808})", Want::Unreadable, {}},
      {R"({"value":-9223372036854775809})", Want::Unreadable, {}},
      {R"({"value":18446744073709551616})", Want::Unreadable, {}},
      {R"({"value":1.0})", Want::Unreadable, {}},
      {R"({"value":1e3})", Want::Unreadable, {}},
      {R"({"seconds":1E2})", Want::Unreadable, {}},
      {R"({"schema":1e400})", Want::Unreadable, {}},
      // Wrong JSON types.
      {R"({"value":"5","id":"k"})", Want::Unreadable, {}},
      {R"({"value":true})", Want::Unreadable, {}},
      {R"({"seconds":[]})", Want::Unreadable, {}},
      {R"({"schema":{}})", Want::Unreadable, {}},
      {R"({"cmd":5})", Want::Unreadable, {}},
      {R"({"cmd":false})", Want::Unreadable, {}},
      {R"({"mode":["open"]})", Want::Unreadable, {}},
      {R"({"fingerprint":{"a":"b"}})", Want::Unreadable, {}},
      {R"({"value":"x","value":5})", Want::Unreadable, {}},
      {"[]", Want::Unreadable, {}},
      {R"("status")", Want::Unreadable, {}},
      {"7", Want::Unreadable, {}},
      {"true", Want::Unreadable, {}},
      // Not exactly one JSON value.
      {"", Want::Unreadable, {}},
      {"   ", Want::Unreadable, {}},
      {"{", Want::Unreadable, {}},
      {"not json", Want::Unreadable, {}},
      {R"({"cmd":"status"} x)", Want::Unreadable, {}},
      {R"({"cmd":"status"}{})", Want::Unreadable, {}},
      {R"({"cmd":"status"} null)", Want::Unreadable, {}},
      {R"({"cmd":"status",})", Want::Unreadable, {}},
      {R"({"cmd" "status"})", Want::Unreadable, {}},
      {R"({cmd:"status"})", Want::Unreadable, {}},
      {R"({'cmd':'status'})", Want::Unreadable, {}},
      {R"({"x":[1,]})", Want::Unreadable, {}},
      {R"({"x":[1 2]})", Want::Unreadable, {}},
      {R"({"x":{"a" 1}})", Want::Unreadable, {}},
      {R"({"x":01})", Want::Unreadable, {}},
      {R"({"x":+1})", Want::Unreadable, {}},
      {R"({"x":.5})", Want::Unreadable, {}},
      {R"({"x":1.})", Want::Unreadable, {}},
      {R"({"x":NaN})", Want::Unreadable, {}},
      {R"({"x":nul})", Want::Unreadable, {}},
      {R"({"x":"\x"})", Want::Unreadable, {}},
      {R"({"x":"\ud800"})", Want::Unreadable, {}},
      {"{\"cmd\":\"a\nb\"}", Want::Unreadable, {}},           // raw control character
      {"{\"cmd\":\"\xFF\"}", Want::Unreadable, {}},           // not UTF-8
      {std::string("{\"cmd\":\"stop\"}\0x", 16), Want::Unreadable, {}},
      {"\xEF\xBB\xBF{\"cmd\":\"stop\"}", Want::Unreadable, {}},  // byte order mark
      {R"({"cmd":"stop"}/*c*/)", Want::Unreadable, {}},
  };
  for (const auto& c : cases) {
    Result<Command> got = ParseCommand(c.line);
    checkErr(got.ok() ? Error() : got.error(), c.want, c.line);
    if (got.ok() && c.want == Want::Ok) {
      EXPECT_EQ(*got, c.cmd) << c.line;
    }
  }
}

// Exercises skipValue's heap-held stack of closers. The innermost [] is empty and is never pushed,
// so the stack peaks at 39999 entries.
TEST(ParseCommand, DeepNestingInASkippedMember) {
  const size_t depth = 40000;
  std::string line = R"({"cmd":"status","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  Result<Command> got = ParseCommand(line);
  // ASSERT rather than EXPECT, because the next line reads through the result, which needs a
  // value.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Cmd, "status");
  // The line ends in "]}", so size - 2 is just before the last "]". After 39999 closings one array
  // is still open, and the reader meets "[" where it wants ',' or ']'.
  line.insert(line.size() - 2, "[");  // one bracket left open
  EXPECT_FALSE(ParseCommand(line).ok());
}

// A syntax error names the token where the grammar broke, and only that token: the
// lexer's own text would also carry the tokens before it.
TEST(ParseCommand, SyntaxErrorQuotesOnlyTheOffendingToken) {
  // The byte in a message is the count read so far, so it points at the last byte of the offending
  // token: in {"cmd":"x" true} the word true fills bytes 12 to 15, and 15 is reported.
  const struct {
    std::string line, want;
  } cases[] = {
      {R"({"a":"a"}{)", R"(hostd: invalid json at byte 10: the end of the line expected, found "{")"},
      {R"({"cmd" "x"})", R"(hostd: invalid json at byte 10: ':' expected, found "\"x\"")"},
      {R"({"cmd":"x",})", R"(hostd: invalid json at byte 12: a member name expected, found "}")"},
      {R"({"cmd":"x" true})", R"(hostd: invalid json at byte 15: ',' or '}' expected, found "true")"},
      {R"({"id":7,,)", R"(hostd: invalid json at byte 9: a member name expected, found ",")"},
      {R"({"x":[1 null]})", R"(hostd: invalid json at byte 12: ',' or ']' expected, found "null")"},
  };
  for (const auto& c : cases) {
    Result<Command> got = ParseCommand(c.line);
    // A line that parsed has no error to compare, so this stops the test before error() is read.
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(got.error().message(), c.want) << c.line;
  }
}

// The second reading of a refused line, to answer it with its id.
TEST(ParseCommandID, IgnoresEverythingButTheId) {
  // Members other than the id may have any type, but their syntax still counts: {"id":"k",} fails.
  // Names inside a skipped value are not taken for the command's own, and an array at the top
  // level is refused even though it contains "id".
  const struct {
    std::string line;
    Want want;
    std::string id;
  } cases[] = {
      {R"({"id":"k","value":"5"})", Want::Ok, "k"},
      {R"({"value":[1,{"cmd":5}],"Id":7})", Want::Ok, "7"},
      {R"({"cmd":5})", Want::Ok, ""},
      {"null", Want::Ok, ""},
      {R"({"id":true,"cmd":"x"})", Want::IDNotScalar, ""},
      {R"({"id":")" + std::string(65, 'x') + "\"}", Want::IDTooLong, ""},
      {R"({"id":"k",})", Want::Unreadable, ""},
      {R"(["id","k"])", Want::Unreadable, ""},
      {"not json", Want::Unreadable, ""},
  };
  for (const auto& c : cases) {
    Result<reqID> got = ParseCommandID(c.line);
    checkErr(got.ok() ? Error() : got.error(), c.want, c.line);
    if (got.ok() && c.want == Want::Ok) {
      EXPECT_EQ(got->str(), c.id) << c.line;
    }
  }
}

// "[1,2]" and "[1," differ on purpose: both start with something that is no id, but the value is
// walked to its end before that error is returned, so broken syntax wins in the second.
TEST(ReqID, UnmarshalJSON) {
  const struct {
    std::string raw;
    Want want;
    std::string id;  // after reading into an id that held "old"
  } cases[] = {
      {" 7\t", Want::Ok, "7"},
      {"1.50", Want::Ok, "1.50"},
      {"null", Want::Ok, ""},
      {R"("x")", Want::Ok, "x"},
      {"true", Want::IDNotScalar, "old"},
      {"{}", Want::IDNotScalar, "old"},
      {"[1,2]", Want::IDNotScalar, "old"},
      {std::string(65, '1'), Want::IDTooLong, "old"},
      {"", Want::Unreadable, "old"},
      {"7 8", Want::Unreadable, "old"},
      {"[1,", Want::Unreadable, "old"},
  };
  for (const auto& c : cases) {
    // A fresh id for each row keeps one row's result out of the next, and the non-empty start
    // shows the difference between null, which clears it, and a failed read, which must not touch
    // it.
    reqID id("old");
    checkErr(id.UnmarshalJSON(c.raw), c.want, c.raw);
    // Checked after failures too, unlike in the loops above, since keeping the old id on error is
    // part of what is promised.
    EXPECT_EQ(id.str(), c.id) << c.raw;
  }
}

}  // namespace
}  // namespace vl::hostd
