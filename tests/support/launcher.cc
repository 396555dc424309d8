#include "tests/support/launcher.h"

#include <cstdlib>

#include "client/buildsettings/buildsettings.h"
#include "tests/support/support.h"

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

}  // namespace kivo::testsupport
