// The command-line flag set both programs use: -name value, -name=value, one or two
// leading dashes, bare booleans, durations with units, a stop at the first non-flag
// argument or "--", and a "Usage of NAME:" listing.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vl {

extern const Error ErrHelp;  // -h or -help was given (and not defined as a flag)

class FlagSet {
 public:
  // Messages and the usage listing go to out.
  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(out) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores the default in *target at once; Parse overwrites it.
  void String(const std::string& name, std::string* target, std::string def, std::string help);
  void Bool(const std::string& name, bool* target, bool def, std::string help);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string help);
  void Dur(const std::string& name, Duration* target, Duration def, std::string help);

  // Parses the arguments after the program name. On a bad flag or value it writes
  // the error and the usage to the output and returns the error; on -h or -help it
  // writes the usage and returns ErrHelp.
  Error Parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag appeared on the command line.
  bool IsSet(const std::string& name) const;
  const std::string& Name() const { return name_; }
  void PrintUsage() const;

 private:
  enum class Kind { String, Bool, Int, Duration };
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string defText;  // the default as printed; empty for the zero value
    bool set = false;
  };
  Error fail(Error err);
  Error setValue(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing wants
  std::vector<std::string> rest_;
};

}  // namespace vl
