// Makes sure the client binary of the expected version is cached and
// verified against the storage's digest.
#pragma once

#include <string>

#include "client/autoupdater/exitcodes/exitcodes.h"

namespace kivo::autoupdater {

struct CheckBinaryResult {
  std::string path;
  exitcodes::Code code;
};

CheckBinaryResult checkBinary(const std::string& expectedVersion, const std::string& cacheFolderPath);

}  // namespace kivo::autoupdater
