// The environment the process runs in, built once at start-up.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/common/error.h"
#include "client/config/config.h"
#include "client/helper/texttemplate/texttemplate.h"

namespace kivo::env {

// One deployment environment, as the table holds it.
struct EnvRow {
  std::string_view name;
  std::string_view nativeHostId;
  std::string_view allowedExtensionId;
  std::string_view cacheFolderName;
  std::string_view logUploadURL;
  // KIVO_LOG_UPLOAD_URL, when set and not empty, replaces logUploadURL.
  bool uploadURLOverridable;
};

// Every environment, in the order of client/env/environments.txt.
std::span<const EnvRow> Environments();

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

// Builds the record for the named environment ("" means "dev-oss"; an empty
// version becomes "dev-oss" too) and creates its cache folder (0700, parents
// included; a failure is logged and the record returned all the same).
// Stops the process with status 2 and one line on standard error when
//   - the name is not an environment: "Env <name> is not a recognized"
//   - the user database knows no home folder for the current user:
//     "NewEnv: cannot find the home folder of the current user: <why>"
// The crash watcher instance only needs the record's names: it must not
// bring back a cache folder that the installer has just deleted.
enum class CacheFolder { Create, Skip };
struct Env NewEnv(std::string envName, std::string version, CacheFolder cacheFolder = CacheFolder::Create);

// The table row of an environment; nullopt for an unknown name.
std::optional<struct EnvConfig> LookupEnvConfig(std::string_view envName);

// Where logs of the environment are uploaded to. test-oss, dev-oss and
// staging-oss take KIVO_LOG_UPLOAD_URL when it is set and not empty.
std::string logUploadURL(const std::string& envName);

// The record as templates see it: type env.Env, EnvConfig embedded (its
// fields reachable directly), UserConfig of type config.Config.
texttemplate::Value AsValue(const struct Env& e);

// The record with its field names, as "%+v" prints it:
// {EnvConfig:{NativeHostId:... AllowedExtensionId:... cacheFolderName:...}
//  UserConfig:{CacheFilesMax:100 LockFeatureOn:true LockDurationSeconds:3600}
//  CacheFolderPath:... Env:... Version:... LogUploadURL:...}
std::string FormatWithNames(const struct Env& e);

}  // namespace kivo::env
