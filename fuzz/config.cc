// The user's config.toml, loaded through the real file. A file that is not
// TOML leaves every default in place and says where it went wrong. For a
// document, the outcome is checked against the rules applied to the parsed
// table: a key counts when it matches a setting exactly or else without
// regard to letter case, the exact spelling wins, and a value of the wrong
// type or a negative count is an error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <cstdlib>
#include <string>
#include <vector>

#include <toml++/toml.h>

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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// What the rules give for one setting: nullopt when the outcome depends on
// the order of several spellings that differ only in case.
struct Setting {
  bool bad = false;
  bool judged = true;
  std::optional<int64_t> count;
  std::optional<bool> flag;
};

Setting judge(const toml::table& doc, std::string_view name, bool isFlag) {
  Setting s;
  const toml::node* exact = nullptr;
  std::vector<const toml::node*> folded;
  for (auto&& [key, node] : doc) {
    if (key.str() == name) {
      exact = &node;
    } else if (equalFold(key.str(), name)) {
      folded.push_back(&node);
    }
  }
  std::vector<const toml::node*> all = folded;
  if (exact) all.push_back(exact);
  for (const toml::node* n : all) {
    if (isFlag ? !n->is_boolean() : !(n->is_integer() && n->value_exact<int64_t>().value_or(-1) >= 0)) s.bad = true;
  }
  const toml::node* wins = exact ? exact : folded.size() == 1 ? folded.front() : nullptr;
  if (!exact && folded.size() > 1) s.judged = false;
  if (wins && !s.bad) {
    if (isFlag) {
      s.flag = wins->value_exact<bool>();
    } else {
      s.count = wins->value_exact<int64_t>();
    }
  }
  return s;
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
  // Past these bounds a file is refused unparsed, whatever it holds.
  if (size > 64 * 1024 || std::count(data, data + size, '.') > 1000) {
    FUZZ_CHECK(got.err);
    FUZZ_CHECK(sameConfig(got.value, kivo::config::DefaultConfig));
    return 0;
  }
  if (got.err) {
    const std::string& why = got.err.Message();
    FUZZ_CHECK(why.rfind("toml: ", 0) == 0);
    if (why.find(" column ") != std::string::npos) {
      // A syntax error: nothing of the document was applied.
      FUZZ_CHECK(sameConfig(got.value, kivo::config::DefaultConfig));
    }
  }

  toml::table doc;
  try {
    doc = toml::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const toml::parse_error&) {
    FUZZ_CHECK(got.err);
    FUZZ_CHECK(sameConfig(got.value, kivo::config::DefaultConfig));
    return 0;
  }
  const Setting files = judge(doc, "cache_files_max", false);
  const Setting lock = judge(doc, "lock_feature_on", true);
  const Setting duration = judge(doc, "lock_duration_seconds", false);
  const bool bad = files.bad || lock.bad || duration.bad;
  FUZZ_CHECK(bool(got.err) == bad);
  if (bad || !files.judged || !lock.judged || !duration.judged) return 0;
  const kivo::config::Config& d = kivo::config::DefaultConfig;
  FUZZ_CHECK(got.value.CacheFilesMax == (files.count ? static_cast<uint64_t>(*files.count) : d.CacheFilesMax));
  FUZZ_CHECK(got.value.LockFeatureOn == lock.flag.value_or(d.LockFeatureOn));
  FUZZ_CHECK(got.value.LockDurationSeconds ==
             (duration.count ? static_cast<uint64_t>(*duration.count) : d.LockDurationSeconds));
  return 0;
}
