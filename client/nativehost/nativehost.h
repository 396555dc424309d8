// The head every native message shares, and the decoding rules that apply to
// all message records: keys matched exactly first and then without regard to
// letter case, unknown keys ignored, null or missing keys leave the field
// empty, and a value of the wrong JSON type fails the whole decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/common/error.h"

namespace kivo::nativehost {

struct Probe {
  int64_t Id = 0;
  std::string ContextId;
  std::string Command;
};

// One key of a message record and the field its value goes to.
struct FieldSpec {
  std::string_view key;
  std::variant<int64_t*, std::string*> target;
};

// Decodes text into the fields. The text must be one JSON object, or null
// (which sets nothing), with only white space around it. Integer fields take
// only whole JSON numbers (no fraction, no exponent) within int64. recordName
// names the record in failure texts.
Error DecodeObject(std::string_view text, std::string_view recordName, const std::vector<FieldSpec>& fields);

// The keys of Probe bound to probe's fields, for records that embed it.
std::vector<FieldSpec> ProbeFields(Probe& probe);

Error Decode(std::string_view text, Probe& probe);

}  // namespace kivo::nativehost
