// Boolean command-line flags with the conventions users know from Go tools:
// -name or --name, -name=value with the usual boolean words, parsing stops
// at the first non-flag, "-" or after "--", and every problem is written as
// one line followed by the usage text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/common/error.h"

namespace kivo::flagset {

// The error a parse reports when -h or -help was given.
inline constexpr const char* kHelpRequested = "flag: help requested";

class FlagSet {
 public:
  // name appears in "Usage of <name>:"; messages go to outputFd (standard
  // error unless a caller wants them elsewhere).
  explicit FlagSet(std::string name, int outputFd = 2);

  // Defines a boolean flag, false until the command line sets it.
  void Bool(const std::string& name, const std::string& usage);

  // Parses arguments (argument 0 excluded). On a problem the message and the
  // usage text are written, the parse stops and the error is returned; flags
  // set before the problem stay set.
  Error Parse(const std::vector<std::string>& args);

  bool Get(const std::string& name) const;
  // Sets a defined flag's value without counting it as given.
  void Set(const std::string& name, bool value);

  // Number of distinct flags the command line set, whatever their value.
  size_t NFlag() const { return actual_.size(); }

  // Arguments left after the parse stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and two lines per flag, sorted by name.
  std::string Usage() const;
  void PrintUsage() const;

 private:
  struct Flag {
    std::string usage;
    bool value = false;
  };
  // false with no error: the parse ended normally.
  bool parseOne(Error& err);
  Error fail(const std::string& message);

  std::string name_;
  int outputFd_;
  std::map<std::string, Flag> formal_;  // sorted by name for the usage text
  std::map<std::string, bool> actual_;
  std::vector<std::string> rest_;
};

}  // namespace kivo::flagset
