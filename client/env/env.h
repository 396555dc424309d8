// The environment the process runs in, built once at start-up.
#pragma once

#include <string>

#include "client/common/error.h"
#include "client/config/config.h"

namespace kivo::env {

struct EnvConfig {
  std::string NativeHostId;
  std::string AllowedExtensionId;
  std::string cacheFolderName;
};

struct Env {
  struct EnvConfig EnvConfig;
  config::Config UserConfig;
  std::string CacheFolderPath;
  std::string Env;
  std::string Version;
  std::string LogUploadURL;

  // Loads config.toml from CacheFolderPath into UserConfig (the values are
  // stored even when an error comes back) and returns the error.
  kivo::Error LoadUserConfig();
};

// Builds the record for the named environment and creates its cache folder.
// Stops the process with status 2 on an unknown name.
struct Env NewEnv(std::string envName, std::string version);

}  // namespace kivo::env
