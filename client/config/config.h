// The user's optional "config.toml" in the cache folder.
#pragma once

#include <cstdint>
#include <string>

#include "client/common/error.h"

namespace kivo::config {

struct Config {
  uint64_t CacheFilesMax = 0;
  bool LockFeatureOn = false;
  uint64_t LockDurationSeconds = 0;
};

extern const Config DefaultConfig;  // 100, true, 3600

// Reads <folder>/config.toml over the defaults. The values are usable even
// when an error comes back (see the table of outcomes in config.cc); a
// missing file is not an error.
Result<Config> Load(const std::string& folder);

}  // namespace kivo::config
