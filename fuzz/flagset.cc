// The command line of RYX, parsed with the installer's flags. Arguments are
// the input split at NUL bytes. The outcome (error, flags set, count, the
// arguments left) must be what a plain reading of the flag conventions
// gives, and the parser writes nothing when it succeeds, otherwise the
// problem (but not for help) and the usage text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/common/fd.h"
#include "client/helper/flagset/flagset.h"
#include "fuzz/check.h"

namespace {

const char* const kFlags[] = {"allUsers", "deleteCache", "install", "installExtension", "uninstall",
                              "uninstallExtension"};

// The conventions, written out one argument at a time.
struct Model {
  enum { Ok, Help, BadSyntax, Undefined, BadValue } outcome = Ok;
  std::map<std::string, bool> set;  // flags given, with their last value
  std::vector<std::string> rest;
};

Model model(const std::vector<std::string>& args) {
  const std::set<std::string> defined(std::begin(kFlags), std::end(kFlags));
  Model m;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    const size_t minuses = s[1] == '-' ? 2 : 1;
    if (minuses == 2 && s.size() == 2) {
      ++i;
      break;
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      m.outcome = Model::BadSyntax;
      break;
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (!defined.count(name)) {
      m.outcome = name == "h" || name == "help" ? Model::Help : Model::Undefined;
      ++i;
      break;
    }
    bool on = true;
    if (value) {
      static const std::set<std::string> yes = {"1", "t", "T", "TRUE", "true", "True"};
      static const std::set<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
      if (!yes.count(*value) && !no.count(*value)) {
        m.outcome = Model::BadValue;
        ++i;
        break;
      }
      on = yes.count(*value) > 0;
    }
    m.set[name] = on;
  }
  m.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return m;
}

// How messages show an argument: control characters as \xHH (lower case).
std::string shown(const std::string& arg) {
  std::string out;
  char hex[5];
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    args.emplace_back();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        args.emplace_back();
      } else {
        args.back() += static_cast<char>(data[i]);
      }
    }
  }

  kivo::UniqueFd out(::memfd_create("fuzz-flags", MFD_CLOEXEC));
  FUZZ_CHECK(out.valid());
  kivo::flagset::FlagSet fs("RYX", out.get());
  for (const char* name : kFlags) fs.Bool(name, std::string("usage of ") + name);
  const kivo::Error err = fs.Parse(args);

  FUZZ_CHECK(::lseek(out.get(), 0, SEEK_SET) == 0);
  auto written = kivo::ReadAll(out.get());
  FUZZ_CHECK(!written.err);
  if (!err) {
    FUZZ_CHECK(written.value.empty());
  } else if (err.Message() == kivo::flagset::kHelpRequested) {
    FUZZ_CHECK(written.value == fs.Usage());
  } else {
    FUZZ_CHECK(written.value == err.Message() + "\n" + fs.Usage());
  }

  const Model want = model(args);
  FUZZ_CHECK(fs.Args() == want.rest);
  FUZZ_CHECK(fs.NFlag() == want.set.size());
  for (const char* name : kFlags) {
    auto it = want.set.find(name);
    FUZZ_CHECK(fs.Get(name) == (it != want.set.end() && it->second));
  }
  const std::string& why = err.Message();
  switch (want.outcome) {
    case Model::Ok: FUZZ_CHECK(!err); break;
    case Model::Help: FUZZ_CHECK(why == kivo::flagset::kHelpRequested); break;
    case Model::BadSyntax: FUZZ_CHECK(why == "bad flag syntax: " + shown(args[args.size() - want.rest.size()])); break;
    case Model::Undefined: FUZZ_CHECK(why.rfind("flag provided but not defined: -", 0) == 0); break;
    case Model::BadValue:
      FUZZ_CHECK(why.rfind("invalid boolean value ", 0) == 0);
      FUZZ_CHECK(why.size() >= 13 && why.compare(why.size() - 13, 13, ": parse error") == 0);
      break;
  }
  return 0;
}
