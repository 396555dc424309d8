/*
 * Parses boolean flags: Bool fills formal_, then Parse copies the arguments into rest_ and has
 * parseOne take flags off its front one at a time, recording each given name in actual_. Any
 * problem goes through fail, which writes the message and the usage text to outputFd_ and returns
 * the error that stops the loop.
 */
#include "client/helper/flagset/flagset.h"

#include "client/common/fd.h"
#include "client/common/hex.h"
#include "client/common/quote.h"

namespace kivo::flagset {

namespace {

// The words strconv.ParseBool accepts; users' scripts are written for them.
bool parseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    out = false;
    return true;
  }
  return false;
}

// An argument as the parser's messages echo it: control characters written
// as \xHH, so no argument can start a line of its own on standard error (a
// line that could pass for a crash report, say) or move the cursor.
std::string echo(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Bytes from 0x80 up pass unchanged, so UTF-8 arguments echo as they are.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      AppendHexByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name, int outputFd) : name_(std::move(name)), outputFd_(outputFd) {}

// Defining a name again replaces its usage and resets its value to false.
void FlagSet::Bool(const std::string& name, const std::string& usage) { formal_[name] = Flag{usage, false}; }

bool FlagSet::Get(const std::string& name) const {
  auto it = formal_.find(name);
  return it != formal_.end() && it->second.value;
}

void FlagSet::Set(const std::string& name, bool value) {
  auto it = formal_.find(name);
  if (it != formal_.end()) it->second.value = value;
}

std::string FlagSet::Usage() const {
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : formal_) {
    text += "  -" + name + "\n    \t" + flag.usage + "\n";
  }
  return text;
}

void FlagSet::PrintUsage() const {
  std::string text = Usage();
  (void)WriteAll(outputFd_, text.data(), text.size());
}

Error FlagSet::fail(const std::string& message) {
  std::string line = message + "\n";
  (void)WriteAll(outputFd_, line.data(), line.size());
  PrintUsage();
  return Error(message);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_ = args;
  Error err;
  while (parseOne(err)) {
  }
  return err;
}

bool FlagSet::parseOne(Error& err) {
  if (rest_.empty()) return false;
  // A copy, because the front element is erased below while s is still in use.
  const std::string s = rest_.front();
  // A lone "-" or any word not starting with "-" ends the parse and stays in rest_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Catches "---x" (name "-x") and "-=1" (name "=1"); the bad argument stays in rest_, since it is
  // erased only after this check.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = fail("bad flag syntax: " + echo(s));
    return false;
  }
  rest_.erase(rest_.begin());

  bool hasValue = false;
  std::string value;
  // "-v=false" splits into name "v" and value "false"; a flag without "=" is set to true.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Only when not defined as flags themselves: the usage is written without an error line.
    if (name == "help" || name == "h") {
      PrintUsage();
      err = Error(kHelpRequested);
      return false;
    }
    err = fail("flag provided but not defined: -" + echo(name));
    return false;
  }

  bool v = true;
  if (hasValue && !parseBool(value, v)) {
    err = fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
    return false;
  }
  it->second.value = v;
  // A flag given twice counts once in NFlag; the last value wins.
  actual_[name] = true;
  return true;
}

}  // namespace kivo::flagset
