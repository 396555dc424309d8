// What tests of the built launcher share: the environment row the build was
// made for, the origin the browser passes, the error reply the extension gets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/env/env.h"
#include "tests/support/support.h"

namespace kivo::testsupport {

// The row of envString; a build for an unknown environment stops the test
// program, since no launch could succeed.
const env::EnvConfig& BuildEnv();

// "chrome-extension://<allowed id>/"
std::string AllowedOrigin();

// The framed {"bootstrapError":"<codeName>"} reply.
std::string ErrorReply(const std::string& codeName);

// One launch of the built RYX as the browser makes it: a fresh fake home and
// the allowed extension's origin as the argument. setArgs replaces the
// arguments; wrapWith puts a program in front of RYX that changes what the
// launcher may do (its capabilities, its mounts) and then runs it.
class Launch {
 public:
  Launch();

  std::string cacheFolder() const;
  std::string logFile() const { return cacheFolder() + "/logs/bootstrap.log"; }
  std::string root(const std::string& name) const { return root_ / name; }
  void setEnv(const std::string& k, std::optional<std::string> v) { env_[k] = std::move(v); }
  void addEnv(const std::map<std::string, std::optional<std::string>>& vars);
  void setArgs(std::vector<std::string> args) { args_ = std::move(args); }
  void wrapWith(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  // Another build of the launcher (one with other build settings) instead
  // of the built RYX.
  void setExecutable(std::string path) { exe_ = std::move(path); }
  ProcessOptions options() const;

 private:
  TempDir root_;
  FakeHome home_;
  std::map<std::string, std::optional<std::string>> env_;
  std::vector<std::string> args_;
  std::vector<std::string> wrapper_;
  std::string exe_ = KIVO_RYX_PATH;
};

}  // namespace kivo::testsupport
