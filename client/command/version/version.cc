#include "client/command/version/version.h"

#include <nlohmann/json.hpp>

namespace kivo::version {

Error Decode(std::string_view text, Version& version) {
  auto fields = nativehost::ProbeFields(version);
  fields.push_back({"expected", &version.Expected});
  return nativehost::DecodeObject(text, "Version", fields);
}

Error Decode(std::string_view text, VersionResponse& response) {
  return nativehost::DecodeObject(text, "VersionResponse", {{"version", &response.Version}});
}

std::string Encode(const VersionResponse& response) {
  nlohmann::json doc = nlohmann::json::object();
  doc["version"] = response.Version;
  // A version text is ours and valid UTF-8; replacing keeps dump() from
  // throwing should one ever not be.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kivo::version
