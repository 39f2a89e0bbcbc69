// The controller's command record and how one command line is read into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::hostd {

// The control schema this host speaks; "ready" announces it.
inline constexpr int64_t ControlSchema = 1;

// Request ids longer than this (in bytes of UTF-8) are refused.
inline constexpr size_t MaxIDLen = 64;

// Texts fixed by the controller protocol: they reach the controller after
// "not a command: ", so they carry no module prefix.
extern const Error ErrIDTooLong;    // "id is longer than 64 bytes"
extern const Error ErrIDNotScalar;  // "id must be a string or a number"

// The request id of a command, held as text. A string id is its decoded value; a
// numeric id is the number's literal text exactly as the controller wrote it (7,
// 1.50, 1e3 and -0 stay as they are), so the answer can echo it unchanged.
class reqID {
 public:
  reqID() = default;
  explicit reqID(std::string text) : text_(std::move(text)) {}

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const reqID&, const reqID&) = default;

  // Reads the raw JSON value of "id", white space around it ignored: null clears
  // the id; a string or a number sets it; anything else, or more than MaxIDLen
  // bytes, is an error (ErrIDNotScalar, ErrIDTooLong) and leaves the id as it was.
  // Text that is not one JSON value is an error too.
  Error UnmarshalJSON(std::string_view raw);

 private:
  std::string text_;
};

// One command line from the controller. Absent members keep their zero values.
struct Command {
  int64_t Schema = 0;
  reqID ID;
  std::string Cmd;
  int64_t Seconds = 0;
  std::string Fingerprint;
  int64_t Value = 0;
  std::string Mode;
  std::string Text;

  friend bool operator==(const Command&, const Command&) = default;
};

// Reads one command line: exactly one JSON value (a JSON object, or null for an
// empty command), surrounded by nothing but white space. Member names match
// without regard to letter case, unknown members are skipped whatever they hold,
// a later duplicate replaces an earlier one, and null sets a member back to its
// zero value. Integer members take only integers that fit 64 bits; a value of
// the wrong JSON type, or a bad id, makes the whole line unreadable. Strings must
// be valid UTF-8. The error describes the first problem: bad JSON first, then a
// bad id (ErrIDTooLong or ErrIDNotScalar, possibly as the error itself), then a
// member of the wrong type.
Result<Command> ParseCommand(std::string_view line);

// Reads only the "id" of a command line, ignoring every other member whatever it
// holds, so that a command refused for another reason can still be answered with
// its id. Fails when the line is not JSON, not an object or null, or the id is bad.
Result<reqID> ParseCommandID(std::string_view line);

// Capture rates a controller may set.
inline constexpr int MaxFPS = 60;
// Pairing windows: the default length and the longest, in seconds.
inline constexpr int64_t DefaultPairSeconds = 300;
inline constexpr int64_t MaxPairSeconds = 3600;

// Why a command is refused before it is carried out: the "errorCode" and the
// message of the "error" answer.
struct Refusal {
  std::string Code;
  std::string Message;
};

// The checks a command passes before the host carries it out, which depend on
// the command alone: the schema, a known "cmd", and its arguments within bounds.
std::optional<Refusal> CheckCommand(const Command& c);

// The length of the pairing window a "pair" command asks for, in seconds.
int64_t pairSeconds(const Command& c);

// s without surrounding white space, ASCII letters lower-cased: how an "untrust"
// fingerprint is compared.
std::string trimLower(std::string_view s);

}  // namespace vl::hostd
