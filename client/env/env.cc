#include "client/env/env.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "client/common/exit.h"
#include "client/env/environmentnames.h"
#include "client/common/path.h"
#include "client/common/quote.h"
#include "client/helper/log/log.h"
#include "client/platform/platform.h"

namespace kivo::env {

namespace {

constexpr std::string_view kStagingLogUploadURL = "https://logs-staging.kivo.velmora.com";

// The deployment environments. The extension IDs are the ones the browser
// store gave our extension in each channel, except dev-oss: its ID belongs to
// the key of the unpacked test extension in tests/browser/fixtures/allowed, so
// a dev-oss build can be driven by a real browser; test-oss has no extension.
constexpr std::array<EnvRow, 6> kEnvironments{{
    {"test-oss", "com.velmora.syncclient.oss.test", "_", ".syncclient-test-oss", kStagingLogUploadURL, true},
    {"dev-oss", "com.velmora.syncclient.oss.dev", "cafplmmcakhaligahiklfjcamabebihe", ".syncclient-dev-oss",
     kStagingLogUploadURL, true},
    {"staging-oss", "com.velmora.syncclient.oss.staging", "kfgmbonhpcaelidjhnagmekfpobcdlje",
     ".syncclient-staging-oss", kStagingLogUploadURL, true},
    {"eap-oss", "com.velmora.syncclient.oss.eap", "mbjleghokdpfcianojkfpgebadmilchn", ".syncclient-eap-oss",
     "https://logs-eap.kivo.velmora.com", false},
    {"preprod-oss", "com.velmora.syncclient.oss.preprod", "pnodhfkbcgljaeimkpahojcfnlgbdemi",
     ".syncclient-preprod-oss", "https://logs-preprod.kivo.velmora.com", false},
    {"prod-oss", "com.velmora.syncclient.oss", "gajmcpnfbhoeldkiabjgmnocpefhkdli", ".syncclient-oss",
     "https://logs.kivo.velmora.com", false},
}};

// The browser writes extension IDs as 32 letters a to p.
constexpr bool isExtensionId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

constexpr bool tableIsSound() {
  for (size_t i = 0; i < kEnvironments.size(); ++i) {
    const EnvRow& row = kEnvironments[i];
    if (row.name == "test-oss") {
      if (row.allowedExtensionId != "_") return false;
    } else if (!isExtensionId(row.allowedExtensionId)) {
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (kEnvironments[j].name == row.name || kEnvironments[j].allowedExtensionId == row.allowedExtensionId ||
          kEnvironments[j].nativeHostId == row.nativeHostId ||
          kEnvironments[j].cacheFolderName == row.cacheFolderName) {
        return false;
      }
    }
  }
  return true;
}
static_assert(tableIsSound(), "environment rows must be distinct and carry 32-letter (a-p) extension IDs");

constexpr bool namesAreTheList() {
  if (kEnvironments.size() != std::size(kEnvironmentNames)) return false;
  for (size_t i = 0; i < kEnvironments.size(); ++i) {
    if (kEnvironments[i].name != kEnvironmentNames[i]) return false;
  }
  return true;
}
static_assert(namesAreTheList(), "the rows must name the environments of client/env/environments.txt, in order");

const EnvRow* findRow(std::string_view name) {
  for (const EnvRow& row : kEnvironments) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

std::span<const EnvRow> Environments() { return kEnvironments; }

std::string logUploadURL(const std::string& envName) {
  const EnvRow* row = findRow(envName);
  // A name outside the table is refused before anyone asks; staging's
  // address is the harmless answer all the same.
  if (row == nullptr || row->uploadURLOverridable) {
    const char* fromEnvironment = std::getenv("KIVO_LOG_UPLOAD_URL");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
  }
  return std::string(row != nullptr ? row->logUploadURL : kStagingLogUploadURL);
}

std::optional<struct EnvConfig> LookupEnvConfig(std::string_view envName) {
  const EnvRow* row = findRow(envName);
  if (row == nullptr) return std::nullopt;
  return EnvConfig{std::string(row->nativeHostId), std::string(row->allowedExtensionId),
                   std::string(row->cacheFolderName)};
}

struct Env NewEnv(std::string envName, std::string version, CacheFolder cacheFolder) {
  if (envName.empty()) envName = "dev-oss";
  auto row = LookupEnvConfig(envName);
  if (!row) ExitWithStderrLine("Env " + envName + " is not a recognized", kStatusStartupStop);

  struct Env e;
  e.EnvConfig = *row;
  e.Env = envName;
  e.Version = version.empty() ? "dev-oss" : version;
  e.LogUploadURL = logUploadURL(envName);

  // Without a home folder there is no place for the cache, the log or the
  // configuration, and $HOME is not trusted to name the user's own folder.
  auto home = platform::HomeFolder();
  if (home.err) {
    ExitWithStderrLine("NewEnv: cannot find the home folder of the current user: " + home.err.Message(),
                       kStatusStartupStop);
  }
  e.CacheFolderPath = path::Join({home.value, e.EnvConfig.cacheFolderName});

  if (cacheFolder == CacheFolder::Skip) return e;
  // We never put a link there. One that is there would lead the log, its
  // retention and the cached clients into whatever folder it names, so it
  // makes way for a folder of our own; what it named is left as it is.
  struct stat st;
  if (::lstat(e.CacheFolderPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      ::unlink(e.CacheFolderPath.c_str()) == 0) {
    log::Warnf("Removing " + e.CacheFolderPath + ": not a folder");
  }
  if (Error err = MkdirAll(e.CacheFolderPath, 0700)) {
    log::WithError(err).Errorf("NewEnv: unable to make cache folder " + Quote(e.CacheFolderPath));
  }
  return e;
}

Error Env::LoadUserConfig() {
  auto loaded = config::Load(CacheFolderPath);
  UserConfig = loaded.value;
  return loaded.err;
}

texttemplate::Value AsValue(const struct Env& e) {
  using texttemplate::Member;
  using texttemplate::Value;
  Value envConfig = Value::Record("env.EnvConfig", {
                                                       {"NativeHostId", Value::Text(e.EnvConfig.NativeHostId)},
                                                       {"AllowedExtensionId", Value::Text(e.EnvConfig.AllowedExtensionId)},
                                                       {"cacheFolderName", Value::Text(e.EnvConfig.cacheFolderName)},
                                                   });
  Value userConfig = Value::Record("config.Config", {
                                                        {"CacheFilesMax", Value::Unsigned(e.UserConfig.CacheFilesMax)},
                                                        {"LockFeatureOn", Value::Flag(e.UserConfig.LockFeatureOn)},
                                                        {"LockDurationSeconds",
                                                         Value::Unsigned(e.UserConfig.LockDurationSeconds)},
                                                    });
  return Value::Record("env.Env", {
                                      {"EnvConfig", std::move(envConfig), true},
                                      {"UserConfig", std::move(userConfig)},
                                      {"CacheFolderPath", Value::Text(e.CacheFolderPath)},
                                      {"Env", Value::Text(e.Env)},
                                      {"Version", Value::Text(e.Version)},
                                      {"LogUploadURL", Value::Text(e.LogUploadURL)},
                                  });
}

std::string FormatWithNames(const struct Env& e) { return AsValue(e).Format(true); }

}  // namespace kivo::env
