// The version handshake the extension sends first, and the version
// command's reply.
#pragma once

#include <string>
#include <string_view>

#include "client/common/error.h"
#include "client/nativehost/nativehost.h"

namespace kivo::version {

// The keys of Probe stand at the top level of the same JSON object.
struct Version : nativehost::Probe {
  std::string Expected;
};

struct VersionResponse {
  std::string Version;
};

// Decodes text into version (which should be fresh) by the rules of
// nativehost::DecodeObject.
Error Decode(std::string_view text, Version& version);
Error Decode(std::string_view text, VersionResponse& response);

// Compact JSON: {"version":"..."}.
std::string Encode(const VersionResponse& response);

}  // namespace kivo::version
