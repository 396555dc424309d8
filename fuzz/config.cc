// The user's config.toml, loaded through the real file. A file that is not
// TOML leaves every default in place and says where it went wrong; a
// document that loads gives values that loading the same file again
// reproduces.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/common/fd.h"
#include "client/config/config.h"
#include "fuzz/check.h"

namespace {

std::string* folder;

void removeFolder() {
  ::unlink((*folder + "/config.toml").c_str());
  ::rmdir(folder->c_str());
}

bool sameConfig(const kivo::config::Config& a, const kivo::config::Config& b) {
  return a.CacheFilesMax == b.CacheFilesMax && a.LockFeatureOn == b.LockFeatureOn &&
         a.LockDurationSeconds == b.LockDurationSeconds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-config-XXXXXX";
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  folder = new std::string(pattern);
  std::atexit(removeFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    auto f = kivo::OpenFile(*folder + "/config.toml", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(!f.err);
    FUZZ_CHECK(!kivo::WriteAll(f.value.get(), data, size));
  }
  const auto got = kivo::config::Load(*folder);
  if (got.err) {
    const std::string& why = got.err.Message();
    FUZZ_CHECK(why.rfind("toml: ", 0) == 0);
    if (why.find(" column ") != std::string::npos) {
      // A syntax error: nothing of the document was applied.
      FUZZ_CHECK(sameConfig(got.value, kivo::config::DefaultConfig));
    }
  }
  const auto again = kivo::config::Load(*folder);
  FUZZ_CHECK(sameConfig(again.value, got.value));
  FUZZ_CHECK(again.err.Message() == got.err.Message());
  return 0;
}
