#include "hostd/command.h"

#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace vl::hostd {

const Error ErrIDTooLong = Error::Sentinel("id is longer than 64 bytes");
const Error ErrIDNotScalar = Error::Sentinel("id must be a string or a number");

namespace {

// The command reader walks the tokens of nlohmann/json's own lexer instead of
// letting its parser build values or call a SAX handler: the parser turns every
// number into a value before anyone sees it (so -0 and 0 look alike, and a
// number too large for a double, such as 1e400, fails the whole line), while the
// lexer also keeps each token's text exactly as written. The lexer validates
// strings (escapes, UTF-8) and numbers; the grammar around them is ours.
using InputAdapter = nlohmann::detail::iterator_input_adapter<const char*>;
using Lexer = nlohmann::detail::lexer<nlohmann::json, InputAdapter>;
using Tok = Lexer::token_type;

bool isScalar(Tok t) {
  switch (t) {
    case Tok::literal_true:
    case Tok::literal_false:
    case Tok::literal_null:
    case Tok::value_string:
    case Tok::value_unsigned:
    case Tok::value_integer:
    case Tok::value_float:
      return true;
    default:
      return false;
  }
}

bool isNumber(Tok t) {
  return t == Tok::value_unsigned || t == Tok::value_integer || t == Tok::value_float;
}

// The JSON type a value starting with t has, for error texts.
const char* kindOf(Tok t) {
  switch (t) {
    case Tok::literal_true:
    case Tok::literal_false:
      return "a boolean";
    case Tok::literal_null:
      return "null";
    case Tok::value_string:
      return "a string";
    case Tok::begin_object:
      return "an object";
    case Tok::begin_array:
      return "an array";
    default:
      return "a number";
  }
}

class jsonReader {
 public:
  explicit jsonReader(std::string_view s)
      : src_(s), lx_(nlohmann::detail::input_adapter(s.data(), s.data() + s.size())) {}

  // Checks what the lexer would let through although it is not JSON: it takes a
  // NUL byte for the end of the input and skips a byte order mark at the start.
  Error precheck() const {
    if (size_t at = src_.find('\0'); at != std::string_view::npos) {
      return Errorf("hostd: invalid json at byte {}: a NUL byte", at + 1);
    }
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") {
      return Error("hostd: invalid json at byte 1: a byte order mark");
    }
    return Error();
  }

  Tok next() { return tok_ = lx_.scan(); }
  Tok tok() const { return tok_; }
  // The decoded value of a string token.
  std::string& str() { return lx_.get_string(); }
  // A token's text as written (a number's literal).
  std::string literal() const { return lx_.get_token_string(); }
  Lexer& lexer() { return lx_; }

  // The error for meeting the current token where the grammar wants something else.
  Error unexpected(std::string_view wanted) const {
    const size_t at = lx_.get_position().chars_read_total;
    if (tok_ == Tok::parse_error) {
      return Errorf("hostd: invalid json at byte {}: {}", at, lx_.get_error_message());
    }
    if (tok_ == Tok::end_of_input) {
      return Errorf("hostd: invalid json: the line ends where {} should be", wanted);
    }
    std::string found = tokenText();
    if (found.size() > 32) found = found.substr(0, 32) + "...";
    return Errorf("hostd: invalid json at byte {}: {} expected, found {}", at, wanted, Quote(found));
  }

  // The current token as written. The lexer restarts its token text only for
  // strings and numbers; after punctuation and literals it still holds what came
  // before, so those are spelt out here.
  std::string tokenText() const {
    switch (tok_) {
      case Tok::begin_object: return "{";
      case Tok::end_object: return "}";
      case Tok::begin_array: return "[";
      case Tok::end_array: return "]";
      case Tok::name_separator: return ":";
      case Tok::value_separator: return ",";
      case Tok::literal_true: return "true";
      case Tok::literal_false: return "false";
      case Tok::literal_null: return "null";
      default: return lx_.get_token_string();
    }
  }

  // At the name of a member (the current token): reads the name and its colon.
  Error memberHead() {
    if (tok_ != Tok::value_string) return unexpected("a member name");
    if (next() != Tok::name_separator) return unexpected("':'");
    return Error();
  }

  // Steps over the value that starts at the current token, leaving the current
  // token on its last one. Nesting is tracked on the heap, so deep nesting in a
  // long line cannot exhaust the stack.
  Error skipValue() {
    std::vector<Tok> closers;
    for (;;) {
      // At the first token of a value.
      if (tok_ == Tok::begin_object) {
        if (next() != Tok::end_object) {
          closers.push_back(Tok::end_object);
          if (Error e = memberHead()) return e;
          next();
          continue;
        }
      } else if (tok_ == Tok::begin_array) {
        if (next() != Tok::end_array) {
          closers.push_back(Tok::end_array);
          continue;
        }
      } else if (!isScalar(tok_)) {
        return unexpected("a value");
      }
      // A value ended: close containers until one goes on with another element.
      for (;;) {
        if (closers.empty()) return Error();
        if (next() == closers.back()) {
          closers.pop_back();
          continue;
        }
        if (tok_ != Tok::value_separator) {
          return unexpected(closers.back() == Tok::end_object ? "',' or '}'" : "',' or ']'");
        }
        next();
        if (closers.back() == Tok::end_object) {
          if (Error e = memberHead()) return e;
          next();
        }
        break;
      }
    }
  }

  // After the top-level value: only white space may follow.
  Error expectEnd() {
    if (next() != Tok::end_of_input) return unexpected("the end of the line");
    return Error();
  }

 private:
  std::string_view src_;
  Lexer lx_;
  Tok tok_ = Tok::uninitialized;
};

// Applies the id rules to the value starting at the reader's current token (a
// scalar or the first token of a container).
Error readID(jsonReader& r, reqID& id) {
  std::string text;
  switch (r.tok()) {
    case Tok::literal_null:
      break;
    case Tok::value_string:
      text = r.str();
      break;
    case Tok::value_unsigned:
    case Tok::value_integer:
    case Tok::value_float:
      text = r.literal();
      break;
    default:
      return ErrIDNotScalar;
  }
  if (text.size() > MaxIDLen) return ErrIDTooLong;
  id = reqID(std::move(text));
  return Error();
}

// The members of Command, and the letter-case-free form of their names.
enum class Field { None, Schema, ID, Cmd, Seconds, Fingerprint, Value, Mode, Text };

// Folds a member name for matching: ASCII letters to lower case, and the two
// letters outside ASCII whose simple case folding is an ASCII letter (U+017F long
// s, U+212A Kelvin sign) to that letter. Any other non-ASCII name cannot match.
std::optional<std::string> foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    size_t n = DecodeUTF8(name, i, cp);
    if (n == 0) return std::nullopt;
    i += n;
    if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp - 'A' + 'a');
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp == 0x017F) {
      out += 's';
    } else if (cp == 0x212A) {
      out += 'k';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Field fieldOf(std::string_view name) {
  static const struct {
    std::string_view name;
    Field f;
  } fields[] = {
      {"schema", Field::Schema},   {"id", Field::ID},
      {"cmd", Field::Cmd},         {"seconds", Field::Seconds},
      {"fingerprint", Field::Fingerprint}, {"value", Field::Value},
      {"mode", Field::Mode},       {"text", Field::Text},
  };
  std::optional<std::string> folded = foldName(name);
  if (!folded) return Field::None;
  for (const auto& f : fields) {
    if (*folded == f.name) return f.f;
  }
  return Field::None;
}

// Reads an integer member. Only integer literals that fit a signed 64-bit value
// are taken: a fraction or an exponent is refused even when its value is whole.
Error readInt(jsonReader& r, std::string_view name, int64_t& out) {
  const Tok t = r.tok();
  if (t == Tok::literal_null) return Error();  // null leaves the member as it was
  if (t == Tok::value_integer) {
    out = r.lexer().get_number_integer();
    return Error();
  }
  if (t == Tok::value_unsigned) {
    const uint64_t v = r.lexer().get_number_unsigned();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v);
      return Error();
    }
  }
  if (isNumber(t)) {
    const std::string lit = r.literal();
    if (lit.find_first_of(".eE") != std::string::npos) {
      return Errorf("hostd: \"{}\" must be a whole number without a fraction or exponent, not {}",
                    name, lit);
    }
    return Errorf("hostd: \"{}\" does not fit a 64-bit integer: {}", name, lit);
  }
  return Errorf("hostd: \"{}\" must be a number, not {}", name, kindOf(t));
}

Error readText(jsonReader& r, std::string_view name, std::string& out) {
  const Tok t = r.tok();
  if (t == Tok::literal_null) return Error();  // null leaves the member as it was
  if (t == Tok::value_string) {
    out = r.str();
    return Error();
  }
  return Errorf("hostd: \"{}\" must be a string, not {}", name, kindOf(t));
}

// Reads a command line into cmd. With idOnly, every member but "id" is skipped
// unchecked.
Error readCommand(std::string_view line, Command& cmd, bool idOnly) {
  jsonReader r(line);
  if (Error e = r.precheck()) return e;
  Error idErr, typeErr;  // the first of each; bad JSON still wins over both
  auto note = [](Error& slot, Error e) {
    if (e && !slot) slot = std::move(e);
  };

  r.next();
  if (r.tok() == Tok::begin_object) {
    if (r.next() != Tok::end_object) {
      for (;;) {
        if (r.tok() != Tok::value_string) return r.unexpected("a member name");
        const Field f = fieldOf(r.str());
        if (r.next() != Tok::name_separator) return r.unexpected("':'");
        r.next();
        if (!isScalar(r.tok()) && r.tok() != Tok::begin_object && r.tok() != Tok::begin_array) {
          return r.unexpected("a value");
        }
        switch (idOnly && f != Field::ID ? Field::None : f) {
          case Field::None:
            break;
          case Field::ID:
            note(idErr, readID(r, cmd.ID));
            break;
          case Field::Schema:
            note(typeErr, readInt(r, "schema", cmd.Schema));
            break;
          case Field::Seconds:
            note(typeErr, readInt(r, "seconds", cmd.Seconds));
            break;
          case Field::Value:
            note(typeErr, readInt(r, "value", cmd.Value));
            break;
          case Field::Cmd:
            note(typeErr, readText(r, "cmd", cmd.Cmd));
            break;
          case Field::Fingerprint:
            note(typeErr, readText(r, "fingerprint", cmd.Fingerprint));
            break;
          case Field::Mode:
            note(typeErr, readText(r, "mode", cmd.Mode));
            break;
          case Field::Text:
            note(typeErr, readText(r, "text", cmd.Text));
            break;
        }
        if (Error e = r.skipValue()) return e;
        if (r.next() == Tok::end_object) break;
        if (r.tok() != Tok::value_separator) return r.unexpected("',' or '}'");
        r.next();
      }
    }
  } else if (r.tok() != Tok::literal_null) {
    // Any other value is JSON, just not a command: check the rest of the line first.
    const char* kind = kindOf(r.tok());
    if (Error e = r.skipValue()) return e;
    note(typeErr, Errorf("hostd: a command is a JSON object, not {}", kind));
  }
  if (Error e = r.expectEnd()) return e;
  if (idErr) return idErr;
  return typeErr;
}

}  // namespace

Error reqID::UnmarshalJSON(std::string_view raw) {
  jsonReader r(raw);
  if (Error e = r.precheck()) return e;
  r.next();
  reqID id;
  Error idErr = readID(r, id);
  if (Error e = r.skipValue()) return e;
  if (Error e = r.expectEnd()) return e;
  if (idErr) return idErr;
  *this = std::move(id);
  return Error();
}

Result<Command> ParseCommand(std::string_view line) {
  Command cmd;
  if (Error e = readCommand(line, cmd, false)) return e;
  return cmd;
}

Result<reqID> ParseCommandID(std::string_view line) {
  Command cmd;
  if (Error e = readCommand(line, cmd, true)) return e;
  return cmd.ID;
}

}  // namespace vl::hostd
