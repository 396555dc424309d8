// A File record as read from a metadata.json snapshot. Whatever decodes
// must encode, and the encoding must decode to an equal record that encodes
// to the very same text: a snapshot survives being saved and read back.
#include <cstdint>
#include <string_view>

#include "client/context/file.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = kivo::context::DecodeFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (first.err) {
    FUZZ_CHECK(!first.err.Message().empty());
    return 0;
  }
  // Numbers decoded from JSON are finite, so encoding cannot fail.
  auto text = kivo::context::EncodeFile(first.value);
  FUZZ_CHECK(!text.err);
  FUZZ_CHECK(!text.value.empty() && text.value.back() == '\n');
  auto second = kivo::context::DecodeFile(text.value);
  FUZZ_CHECK(!second.err);
  FUZZ_CHECK(second.value == first.value);
  auto again = kivo::context::EncodeFile(second.value);
  FUZZ_CHECK(!again.err);
  FUZZ_CHECK(again.value == text.value);
  return 0;
}
