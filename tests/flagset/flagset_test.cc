#include "client/helper/flagset/flagset.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>

#include "client/common/fd.h"
#include "client/platform/platform.h"

namespace kivo::flagset {
namespace {

const char* const kUsage =
    "Usage of /opt/x/RYX:\n"
    "  -allUsers\n"
    "    \tInstall native client / extension for all users\n"
    "  -deleteCache\n"
    "    \tDelete cache files and logs\n"
    "  -install\n"
    "    \tForce install of native client\n"
    "  -installExtension\n"
    "    \tInstall extension using alternate distribution method\n"
    "  -uninstall\n"
    "    \tUninstall native client\n"
    "  -uninstallExtension\n"
    "    \tUninstall extension using alternate distribution method\n";

struct Outcome {
  Error err;
  std::string output;
  std::set<std::string> trueFlags;
  size_t nflag;
  std::vector<std::string> rest;
};

// Parses with the installer's six flags (defined out of order: the usage
// text sorts them) and collects what the parser wrote through a real pipe.
Outcome parse(const std::vector<std::string>& args) {
  auto pipe = MakePipe();
  EXPECT_FALSE(pipe.err);
  Outcome o;
  {
    FlagSet fs("/opt/x/RYX", pipe.value.write.get());
    fs.Bool("uninstallExtension", "Uninstall extension using alternate distribution method");
    fs.Bool("install", "Force install of native client");
    fs.Bool("allUsers", "Install native client / extension for all users");
    fs.Bool("uninstall", "Uninstall native client");
    fs.Bool("deleteCache", "Delete cache files and logs");
    fs.Bool("installExtension", "Install extension using alternate distribution method");
    o.err = fs.Parse(args);
    for (const char* name : {"allUsers", "deleteCache", "install", "installExtension", "uninstall", "uninstallExtension"}) {
      if (fs.Get(name)) o.trueFlags.insert(name);
    }
    o.nflag = fs.NFlag();
    o.rest = fs.Args();
  }
  pipe.value.write.reset();
  auto out = ReadAll(pipe.value.read.get());
  EXPECT_FALSE(out.err);
  o.output = out.value;
  return o;
}

struct Case {
  std::vector<std::string> args;
  std::string errorText;  // "" = no error; the output is then empty too
  std::set<std::string> trueFlags;
  size_t nflag;
  std::vector<std::string> rest;
  bool usageOnly = false;  // help: usage text without a line before it
};

// How a parse ended: without an error and without a word, or with
// errorText, written before the usage text (for help, the usage text alone).
void expectEnd(const Outcome& o, const std::string& errorText, bool usageOnly = false) {
  if (errorText.empty()) {
    EXPECT_FALSE(o.err) << o.err.Message();
    EXPECT_EQ(o.output, "");
    return;
  }
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Message(), errorText);
  EXPECT_EQ(o.output, usageOnly ? std::string(kUsage) : errorText + "\n" + kUsage);
}

TEST(FlagSet, Table) {
  const std::vector<Case> cases = {
      {{}, "", {}, 0, {}},
      {{"-install"}, "", {"install"}, 1, {}},
      {{"--install"}, "", {"install"}, 1, {}},
      {{"-install=false"}, "", {}, 1, {}},
      {{"-install", "-install"}, "", {"install"}, 1, {}},
      {{"-install=0", "-install"}, "", {"install"}, 1, {}},
      {{"-allUsers", "--deleteCache=1"}, "", {"allUsers", "deleteCache"}, 2, {}},
      {{"-install", "origin", "-uninstall"}, "", {"install"}, 1, {"origin", "-uninstall"}},
      {{"chrome-extension://abc/", "-install"}, "", {}, 0, {"chrome-extension://abc/", "-install"}},
      {{"-", "-install"}, "", {}, 0, {"-", "-install"}},
      {{"-install", "--", "-uninstall"}, "", {"install"}, 1, {"-uninstall"}},
      {{"-install", "-foo", "-uninstall"}, "flag provided but not defined: -foo", {"install"}, 1, {"-uninstall"}},
      {{"-foo", "-uninstall"}, "flag provided but not defined: -foo", {}, 0, {"-uninstall"}},
      {{"--foo=1"}, "flag provided but not defined: -foo", {}, 0, {}},
      {{"-Install"}, "flag provided but not defined: -Install", {}, 0, {}},
      {{"---install"}, "bad flag syntax: ---install", {}, 0, {"---install"}},
      {{"-=install"}, "bad flag syntax: -=install", {}, 0, {"-=install"}},
      {{"--=x"}, "bad flag syntax: --=x", {}, 0, {"--=x"}},
      {{"-install=yes"}, "invalid boolean value \"yes\" for -install: parse error", {}, 0, {}},
      {{"-install="}, "invalid boolean value \"\" for -install: parse error", {}, 0, {}},
      {{"-allUsers", "--uninstall=tRUE"}, "invalid boolean value \"tRUE\" for -uninstall: parse error", {"allUsers"}, 1, {}},
      {{"-install=a\"b\\c\n"}, "invalid boolean value \"a\\\"b\\\\c\\n\" for -install: parse error", {}, 0, {}},
      // Control characters in an echoed argument come out as \xHH: no
      // argument starts a line of its own.
      {{"-x\nfatal error: forged"}, "flag provided but not defined: -x\\x0afatal error: forged", {}, 0, {}},
      {{"-a\r\x1b[2K\x7f\t"}, "flag provided but not defined: -a\\x0d\\x1b[2K\\x7f\\x09", {}, 0, {}},
      {{"---\npanic: x"}, "bad flag syntax: ---\\x0apanic: x", {}, 0, {"---\npanic: x"}},
      {{"-ü"}, "flag provided but not defined: -ü", {}, 0, {}},
      {{"-h"}, "flag: help requested", {}, 0, {}, true},
      {{"-help"}, "flag: help requested", {}, 0, {}, true},
      {{"--help"}, "flag: help requested", {}, 0, {}, true},
      {{"-help=false"}, "flag: help requested", {}, 0, {}, true},
      {{"--h=x", "-install"}, "flag: help requested", {}, 0, {"-install"}, true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Outcome o = parse(c.args);
    expectEnd(o, c.errorText, c.usageOnly);
    EXPECT_EQ(o.trueFlags, c.trueFlags);
    EXPECT_EQ(o.nflag, c.nflag);
    EXPECT_EQ(o.rest, c.rest);
  }
}

// The command line as each platform's launcher hands it over, through the
// platform's filter and then the parser, as the installer parses it: on
// macOS the process serial number that the Finder adds on the first open of
// a downloaded app is no flag (a refused flag would be logged as an error and
// so reported); Linux takes every argument as given.
TEST(FlagSet, TheSystemLaunchersArgumentsNeverReachTheParser) {
  struct LaunchCase {
    const char* platform;
    std::vector<std::string> argv;
    std::string errorText;
    std::set<std::string> trueFlags;
    std::vector<std::string> rest;
  };
  const std::vector<LaunchCase> cases = {
      {"darwin", {"RYX", "-psn_0_1241392"}, "", {}, {}},
      {"darwin", {"RYX", "-psn_0_1241392", "-install", "-allUsers"}, "", {"install", "allUsers"}, {}},
      {"darwin", {"RYX", "-uninstall", "-psn_0_77"}, "", {"uninstall"}, {}},
      // Only the exact prefix: anything else stays an argument of ours.
      {"darwin", {"RYX", "-psn", "-install"}, "flag provided but not defined: -psn", {}, {"-install"}},
      {"darwin", {"RYX", "--psn_0_1"}, "flag provided but not defined: -psn_0_1", {}, {}},
      {"darwin", {"RYX", "chrome-extension://abc/", "-psn_0_1"}, "", {}, {"chrome-extension://abc/"}},
      {"linux", {"RYX", "-psn_0_1241392", "-install"}, "flag provided but not defined: -psn_0_1241392", {},
       {"-install"}},
  };
  for (const LaunchCase& c : cases) {
    std::string label = c.platform;
    for (const auto& a : c.argv) label += " [" + a + "]";
    SCOPED_TRACE(label);
    const platform::Facts* facts = platform::ForName(c.platform);
    ASSERT_NE(facts, nullptr);
    std::vector<std::string> own = platform::OwnArguments(*facts, c.argv);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.front(), c.argv.front());
    Outcome o = parse(std::vector<std::string>(own.begin() + 1, own.end()));
    expectEnd(o, c.errorText);
    EXPECT_EQ(o.trueFlags, c.trueFlags);
    EXPECT_EQ(o.rest, c.rest);
  }
}

TEST(FlagSet, EveryBooleanWord) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    Outcome o = parse({std::string("-install=") + word});
    EXPECT_FALSE(o.err) << word;
    EXPECT_EQ(o.trueFlags, std::set<std::string>{"install"}) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    Outcome o = parse({"-install", std::string("--install=") + word});
    EXPECT_FALSE(o.err) << word;
    EXPECT_TRUE(o.trueFlags.empty()) << word;
    EXPECT_EQ(o.nflag, 1u) << word;
  }
}

TEST(FlagSet, UsageText) {
  FlagSet fs("/opt/x/RYX", -1);
  fs.Bool("uninstall", "Uninstall native client");
  fs.Bool("install", "Force install of native client");
  EXPECT_EQ(fs.Usage(),
            "Usage of /opt/x/RYX:\n"
            "  -install\n"
            "    \tForce install of native client\n"
            "  -uninstall\n"
            "    \tUninstall native client\n");
}

}  // namespace
}  // namespace kivo::flagset
