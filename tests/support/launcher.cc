/*
 * Builds what each launcher test starts from. The build's environment row is looked up once and
 * then gives both the allowed extension origin and the cache folder name. Launch turns its fake
 * home, its variables, an optional wrapper, the executable and the arguments into ProcessOptions.
 */
#include "tests/support/launcher.h"

#include <cstdlib>

#include "client/buildsettings/buildsettings.h"

namespace kivo::testsupport {

const env::EnvConfig& BuildEnv() {
  static const env::EnvConfig c = [] {
    auto row = env::LookupEnvConfig(buildsettings::envString);
    if (!row) std::abort();
    return *row;
  }();
  return c;
}

std::string AllowedOrigin() { return "chrome-extension://" + BuildEnv().AllowedExtensionId + "/"; }

std::string ErrorReply(const std::string& codeName) {
  return Frame(R"({"bootstrapError":")" + codeName + R"("})");
}

Launch::Launch() : home_(root_.path()), args_{AllowedOrigin()} {
  // The fake home's variables go in first, so later addEnv and setEnv calls override them key by
  // key.
  for (auto& [k, v] : home_.Env()) env_[k] = v;
}

std::string Launch::cacheFolder() const { return home_.home() + "/" + BuildEnv().cacheFolderName; }

void Launch::addEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (auto& [k, v] : vars) env_[k] = v;
}

ProcessOptions Launch::options() const {
  ProcessOptions o;
  o.argv = wrapper_;
  // The wrapper comes first when set, then the launcher, then its arguments, so the wrapper runs
  // the launcher.
  o.argv.push_back(exe_);
  o.argv.insert(o.argv.end(), args_.begin(), args_.end());
  o.env = env_;
  return o;
}

}  // namespace kivo::testsupport
