// The command line of RYX, parsed with the installer's flags. Arguments are
// the input split at NUL bytes. Whatever the arguments: the parse leaves a
// tail of them, counts no more flags than exist, writes nothing when it
// succeeds, and otherwise writes the problem (but not for help) and the
// usage text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/common/fd.h"
#include "client/helper/flagset/flagset.h"
#include "fuzz/check.h"

namespace {

const char* const kFlags[] = {"allUsers", "deleteCache", "install", "installExtension", "uninstall",
                              "uninstallExtension"};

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

  FUZZ_CHECK(fs.NFlag() <= std::size(kFlags));
  size_t setTrue = 0;
  for (const char* name : kFlags) setTrue += fs.Get(name);
  FUZZ_CHECK(setTrue <= fs.NFlag());
  const auto& rest = fs.Args();
  FUZZ_CHECK(rest.size() <= args.size());
  for (size_t i = 0; i < rest.size(); ++i) FUZZ_CHECK(rest[i] == args[args.size() - rest.size() + i]);
  // Without a problem the parse read every flag argument, so what is left
  // starts with a non-flag, or nothing was left after "--".
  if (!err && !rest.empty()) {
    const std::string& first = rest.front();
    const bool afterDashes = args.size() > rest.size() && args[args.size() - rest.size() - 1] == "--";
    FUZZ_CHECK(afterDashes || first.size() < 2 || first[0] != '-');
  }
  return 0;
}
