/*
 * Maps command-line arguments onto variables owned by the caller. Each definition writes its
 * default and records a typed target; Parse then walks the arguments, splits names from values and
 * hands every pair to setValue, which converts the text and stores it. Failures inside Parse go
 * through fail, which prints the message and the listing before returning the error. Definitions
 * must come before Parse, and their targets must still exist when it runs.
 */
#include "base/flags.h"

#include "base/format.h"

namespace vl {

const Error ErrHelp = Error::Sentinel("flag: help requested");

void FlagSet::String(const std::string& name, std::string* target, std::string def,
                     std::string help) {
  *target = def;
  // Quoting keeps spaces and control characters in a default visible in the listing.
  flags_[name] = Flag{Kind::String, target, std::move(help), def.empty() ? "" : Quote(def)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string help) {
  *target = def;
  flags_[name] = Flag{Kind::Bool, target, std::move(help), def ? "true" : ""};
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  flags_[name] = Flag{Kind::Int, target, std::move(help), def ? std::to_string(def) : ""};
}

void FlagSet::Dur(const std::string& name, Duration* target, Duration def, std::string help) {
  *target = def;
  flags_[name] = Flag{Kind::Duration, target, std::move(help),
                      def.count() ? FormatDuration(def) : ""};
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

void FlagSet::PrintUsage() const {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    text += "  -" + name;
    switch (f.kind) {
      case Kind::String: text += " string"; break;
      case Kind::Int: text += " int"; break;
      case Kind::Duration: text += " duration"; break;
      case Kind::Bool: break;
    }
    text += "\n    \t";
    // Continuation lines of a multi-line help text get the same indent as the first.
    for (char c : f.help) text += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f.defText.empty()) text += " (default " + f.defText + ")";
    text += '\n';
  }
  out_ << text << std::flush;
}

Error FlagSet::fail(Error err) {
  out_ << err.message() << '\n';
  PrintUsage();
  return err;
}

namespace {

// Matches these exact spellings only, so "yes" or "tRUE" fail, and out is written only on a match.
bool parseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

// The kind recorded at definition decides the cast of the untyped target, so the two must agree.
// Conversion comes before the store: a rejected value leaves both the target and the set mark as
// they were.
Error FlagSet::setValue(const std::string& name, Flag& f, const std::string& value) {
  auto invalid = [&](const char* why) {
    return Errorf("invalid value {} for flag -{}: {}", Quote(value), name, why);
  };
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::Bool:
      if (!parseBool(value, *static_cast<bool*>(f.target))) return invalid("parse error");
      break;
    case Kind::Int: {
      Result<int64_t> v = ParseInt(value);
      if (!v) return invalid(Is(v.error(), ErrRange) ? "value out of range" : "parse error");
      *static_cast<int64_t*>(f.target) = *v;
      break;
    }
    case Kind::Duration: {
      Result<Duration> d = ParseDuration(value);
      if (!d) return invalid("parse error");
      *static_cast<Duration*>(f.target) = *d;
      break;
    }
  }
  f.set = true;
  return Error();
}

// Flags before a bad one have already been stored when the error returns, and Args is then empty.
// Set marks from an earlier call are kept.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and non-flags end the flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags and is dropped
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(Errorf("bad flag syntax: {}", a));
    }
    std::string name = body, value;
    bool hasValue = false;
    // Only the first '=' splits, so "-text=a=b" gives the value "a=b", and "-text=" gives an
    // explicit empty value.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup failed, so a program may define its own h or help flag.
      if (name == "h" || name == "help") {
        PrintUsage();
        return ErrHelp;
      }
      return fail(Errorf("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    // A bare boolean does not consume the next argument: in "-json false" the flag becomes true
    // and "false" ends the flags.
    if (f.kind == Kind::Bool && !hasValue) {
      value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return fail(Errorf("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-frames -7" sets -7.
      value = args[++i];
    }
    if (Error e = setValue(name, f, value)) return fail(e);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

}  // namespace vl
