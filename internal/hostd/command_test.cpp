#include "hostd/command.h"

#include <gtest/gtest.h>

namespace vl::hostd {
namespace {

enum class Want { ok, idTooLong, idNotScalar, unreadable };

std::string describe(Want w) {
  switch (w) {
    case Want::ok: return "ok";
    case Want::idTooLong: return "id too long";
    case Want::idNotScalar: return "id not a string or number";
    default: return "unreadable";
  }
}

// Checks the error (or its absence) against what the case wants.
void checkErr(const Error& err, Want want, const std::string& line) {
  SCOPED_TRACE(line);
  switch (want) {
    case Want::ok:
      EXPECT_FALSE(err) << err.message();
      break;
    case Want::idTooLong:
      EXPECT_TRUE(Is(err, ErrIDTooLong)) << (err ? err.message() : "no error");
      break;
    case Want::idNotScalar:
      EXPECT_TRUE(Is(err, ErrIDNotScalar)) << (err ? err.message() : "no error");
      break;
    case Want::unreadable:
      ASSERT_TRUE(err) << "want " << describe(want);
      EXPECT_FALSE(Is(err, ErrIDTooLong) || Is(err, ErrIDNotScalar)) << err.message();
      EXPECT_EQ(err.message().rfind("hostd: ", 0), 0u) << err.message();
      break;
  }
}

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

TEST(ParseCommand, Ids) {
  const std::string s64(64, 'a'), d64(64, '9');
  std::string e64;  // 32 two-byte letters
  for (int i = 0; i < 32; ++i) e64 += "\xC3\xA9";
  const struct {
    std::string line;
    Want want;
    std::string id;
  } cases[] = {
      {R"({"id":7})", Want::ok, "7"},
      {R"({"id":"abc"})", Want::ok, "abc"},
      {R"({"id":null})", Want::ok, ""},
      {R"({"cmd":"status"})", Want::ok, ""},
      // Numbers keep their literal text exactly as written.
      {R"({"id":1.50})", Want::ok, "1.50"},
      {R"({"id":1e3})", Want::ok, "1e3"},
      {R"({"id":1E+03})", Want::ok, "1E+03"},
      {R"({"id":-0})", Want::ok, "-0"},
      {R"({"id":-0.0e-0})", Want::ok, "-0.0e-0"},
      {R"({"id": 	7 })", Want::ok, "7"},
      {R"({"id":18446744073709551616})", Want::ok, "18446744073709551616"},
      {R"({"id":-9223372036854775809})", Want::ok, "-9223372036854775809"},
      {R"({"id":123456789012345678901234567890.5})", Want::ok, "123456789012345678901234567890.5"},
      {R"({"id":1e400})", Want::ok, "1e400"},  // beyond a double, still an id
      {R"({"id":)" + d64 + "}", Want::ok, d64},
      {R"({"id":)" + d64 + "1}", Want::idTooLong, ""},
      // Strings are decoded; the limit counts bytes of UTF-8.
      {R"({"id":"a\"b\u00e9\/"})", Want::ok, "a\"b\xC3\xA9/"},
      {R"({"id":")" + s64 + "\"}", Want::ok, s64},
      {R"({"id":")" + s64 + "b\"}", Want::idTooLong, ""},
      {R"({"id":")" + e64 + "\"}", Want::ok, e64},
      {R"({"id":"\u00e9)" + e64.substr(2) + "x\"}", Want::idTooLong, ""},
      {R"({"id":true})", Want::idNotScalar, ""},
      {R"({"id":false})", Want::idNotScalar, ""},
      {R"({"id":{"a":1}})", Want::idNotScalar, ""},
      {R"({"id":[7]})", Want::idNotScalar, ""},
      // Member names match without regard to case; the later duplicate wins.
      {R"({"ID":"x"})", Want::ok, "x"},
      {R"({"iD":"x"})", Want::ok, "x"},
      {R"({"\u0069d":"x"})", Want::ok, "x"},
      {R"({"id":"a","id":"b"})", Want::ok, "b"},
      {R"({"id":"a","Id":null})", Want::ok, ""},
      {R"({"id":true,"id":"b"})", Want::idNotScalar, ""},
      // A bad id outranks a member of the wrong type; bad JSON outranks both.
      {R"({"value":"x","id":true})", Want::idNotScalar, ""},
      {R"({"id":true,"cmd":})", Want::unreadable, ""},
      {R"({"id":")" + s64 + "b\"} x", Want::unreadable, ""},
  };
  for (const auto& c : cases) {
    Result<Command> got = ParseCommand(c.line);
    checkErr(got.ok() ? Error() : got.error(), c.want, c.line);
    if (got.ok() && c.want == Want::ok) {
      EXPECT_EQ(got->ID.str(), c.id) << c.line;
    }
  }
}

TEST(ParseCommand, MembersAndTypes) {
  Command full;
  full.Schema = 1;
  full.ID = reqID("r1");
  full.Cmd = "pair";
  full.Seconds = 3600;
  full.Fingerprint = "ab";
  full.Value = -9223372036854775807 - 1;
  full.Mode = "open";
  Command fps;
  fps.Cmd = "fps";
  fps.Value = 30;
  fps.Schema = 2;
  Command big;
  big.Value = 9223372036854775807;
  Command seconds;
  seconds.Schema = 7;

  const struct {
    std::string line;
    Want want;
    Command cmd;
  } cases[] = {
      {R"({"schema":1,"id":"r1","cmd":"pair","seconds":3600,"fingerprint":"ab",)"
       R"("value":-9223372036854775808,"mode":"open"})",
       Want::ok, full},
      {R"({"CMD":"fps","VALUE":30,"Schema":2})", Want::ok, fps},
      {"\t {\"cmd\" : \"stop\" } \r\n ", Want::ok, withCmd("stop")},
      // Long s folds to s, as Unicode case folding has it.
      {"{\"\xC5\xBF" "chema\":7}", Want::ok, seconds},
      {R"({"value":9223372036854775807})", Want::ok, big},
      {R"({"value":-0})", Want::ok, Command{}},
      // Unknown members are skipped whatever they hold.
      {R"({"cmd":"status","x":{"a":[1,{"b":null},"s",true]},"n":1e400,"k":[]})", Want::ok,
       withCmd("status")},
      // null leaves a member as it was (zero unless an earlier duplicate set it); the
      // id is the exception: a null id is no id.
      {R"({"cmd":null,"value":null,"id":null})", Want::ok, Command{}},
      {R"({"cmd":"a","cmd":"b"})", Want::ok, withCmd("b")},
      {R"({"cmd":"a","Cmd":null,"mode":"open","MODE":null})", Want::ok, withCmdMode("a", "open")},
      {R"({"value":5,"VALUE":null})", Want::ok, withValue(5)},
      {"null", Want::ok, Command{}},
      {" null ", Want::ok, Command{}},
      {"{}", Want::ok, Command{}},
      {R"({"cmd":"a\u0000b"})", Want::ok, withCmd(std::string("a\0b", 3))},
      // Integers: whole literals that fit 64 bits only.
      {R"({"value":9223372036854775808})", Want::unreadable, {}},
      {R"({"value":-9223372036854775809})", Want::unreadable, {}},
      {R"({"value":18446744073709551616})", Want::unreadable, {}},
      {R"({"value":1.0})", Want::unreadable, {}},
      {R"({"value":1e3})", Want::unreadable, {}},
      {R"({"seconds":1E2})", Want::unreadable, {}},
      {R"({"schema":1e400})", Want::unreadable, {}},
      // Wrong JSON types.
      {R"({"value":"5","id":"k"})", Want::unreadable, {}},
      {R"({"value":true})", Want::unreadable, {}},
      {R"({"seconds":[]})", Want::unreadable, {}},
      {R"({"schema":{}})", Want::unreadable, {}},
      {R"({"cmd":5})", Want::unreadable, {}},
      {R"({"cmd":false})", Want::unreadable, {}},
      {R"({"mode":["open"]})", Want::unreadable, {}},
      {R"({"fingerprint":{"a":"b"}})", Want::unreadable, {}},
      {R"({"value":"x","value":5})", Want::unreadable, {}},
      {"[]", Want::unreadable, {}},
      {R"("status")", Want::unreadable, {}},
      {"7", Want::unreadable, {}},
      {"true", Want::unreadable, {}},
      // Not exactly one JSON value.
      {"", Want::unreadable, {}},
      {"   ", Want::unreadable, {}},
      {"{", Want::unreadable, {}},
      {"not json", Want::unreadable, {}},
      {R"({"cmd":"status"} x)", Want::unreadable, {}},
      {R"({"cmd":"status"}{})", Want::unreadable, {}},
      {R"({"cmd":"status"} null)", Want::unreadable, {}},
      {R"({"cmd":"status",})", Want::unreadable, {}},
      {R"({"cmd" "status"})", Want::unreadable, {}},
      {R"({cmd:"status"})", Want::unreadable, {}},
      {R"({'cmd':'status'})", Want::unreadable, {}},
      {R"({"x":[1,]})", Want::unreadable, {}},
      {R"({"x":[1 2]})", Want::unreadable, {}},
      {R"({"x":{"a" 1}})", Want::unreadable, {}},
      {R"({"x":01})", Want::unreadable, {}},
      {R"({"x":+1})", Want::unreadable, {}},
      {R"({"x":.5})", Want::unreadable, {}},
      {R"({"x":1.})", Want::unreadable, {}},
      {R"({"x":NaN})", Want::unreadable, {}},
      {R"({"x":nul})", Want::unreadable, {}},
      {R"({"x":"\x"})", Want::unreadable, {}},
      {R"({"x":"\ud800"})", Want::unreadable, {}},
      {"{\"cmd\":\"a\nb\"}", Want::unreadable, {}},           // raw control character
      {"{\"cmd\":\"\xFF\"}", Want::unreadable, {}},           // not UTF-8
      {std::string("{\"cmd\":\"stop\"}\0x", 16), Want::unreadable, {}},
      {"\xEF\xBB\xBF{\"cmd\":\"stop\"}", Want::unreadable, {}},  // byte order mark
      {R"({"cmd":"stop"}/*c*/)", Want::unreadable, {}},
  };
  for (const auto& c : cases) {
    Result<Command> got = ParseCommand(c.line);
    checkErr(got.ok() ? Error() : got.error(), c.want, c.line);
    if (got.ok() && c.want == Want::ok) {
      EXPECT_EQ(*got, c.cmd) << c.line;
    }
  }
}

TEST(ParseCommand, DeepNestingInASkippedMember) {
  const size_t depth = 40000;
  std::string line = R"({"cmd":"status","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  Result<Command> got = ParseCommand(line);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Cmd, "status");
  line.insert(line.size() - 2, "[");  // one bracket left open
  EXPECT_FALSE(ParseCommand(line).ok());
}

// A syntax error names the token where the grammar broke, and only that token: the
// lexer's own text would also carry the tokens before it.
TEST(ParseCommand, SyntaxErrorQuotesOnlyTheOffendingToken) {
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
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(got.error().message(), c.want) << c.line;
  }
}

// The second reading of a refused line, to answer it with its id.
TEST(ParseCommandID, IgnoresEverythingButTheId) {
  const struct {
    std::string line;
    Want want;
    std::string id;
  } cases[] = {
      {R"({"id":"k","value":"5"})", Want::ok, "k"},
      {R"({"value":[1,{"cmd":5}],"Id":7})", Want::ok, "7"},
      {R"({"cmd":5})", Want::ok, ""},
      {"null", Want::ok, ""},
      {R"({"id":true,"cmd":"x"})", Want::idNotScalar, ""},
      {R"({"id":")" + std::string(65, 'x') + "\"}", Want::idTooLong, ""},
      {R"({"id":"k",})", Want::unreadable, ""},
      {R"(["id","k"])", Want::unreadable, ""},
      {"not json", Want::unreadable, ""},
  };
  for (const auto& c : cases) {
    Result<reqID> got = ParseCommandID(c.line);
    checkErr(got.ok() ? Error() : got.error(), c.want, c.line);
    if (got.ok() && c.want == Want::ok) {
      EXPECT_EQ(got->str(), c.id) << c.line;
    }
  }
}

TEST(ReqID, UnmarshalJSON) {
  const struct {
    std::string raw;
    Want want;
    std::string id;  // after reading into an id that held "old"
  } cases[] = {
      {" 7\t", Want::ok, "7"},
      {"1.50", Want::ok, "1.50"},
      {"null", Want::ok, ""},
      {R"("x")", Want::ok, "x"},
      {"true", Want::idNotScalar, "old"},
      {"{}", Want::idNotScalar, "old"},
      {"[1,2]", Want::idNotScalar, "old"},
      {std::string(65, '1'), Want::idTooLong, "old"},
      {"", Want::unreadable, "old"},
      {"7 8", Want::unreadable, "old"},
      {"[1,", Want::unreadable, "old"},
  };
  for (const auto& c : cases) {
    reqID id("old");
    checkErr(id.UnmarshalJSON(c.raw), c.want, c.raw);
    EXPECT_EQ(id.str(), c.id) << c.raw;
  }
}

}  // namespace
}  // namespace vl::hostd
