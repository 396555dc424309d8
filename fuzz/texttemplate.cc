// The log file name template. Parsing and filling either succeed or give
// an error that names the template (and no partial text); text without
// "{{" is copied as it is.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/helper/texttemplate/texttemplate.h"
#include "fuzz/check.h"

namespace tt = kivo::texttemplate;

namespace {

// The shape of the data the launcher fills its template with: text,
// numbers, a flag, an embedded record and a private member.
const tt::Value& data() {
  static const tt::Value* v = new tt::Value(tt::Value::Record(
      "t.Data", {{"Name", tt::Value::Text("kivo")},
                 {"Count", tt::Value::Unsigned(18446744073709551615ULL)},
                 {"On", tt::Value::Flag(true)},
                 {"Inner", tt::Value::Record("t.Inner", {{"Promoted", tt::Value::Text("lent")},
                                                         {"hidden", tt::Value::Text("secret")}}),
                  true},
                 {"Sub", tt::Value::Record("t.Sub", {{"Level", tt::Value::Signed(-3)},
                                                     {"Deep", tt::Value::Record("t.Deep", {{"Word",
                                                                                            tt::Value::Text("x")}})}})}}));
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto parsed = tt::Template::Parse("fuzz", text);
  const bool plain = text.find("{{") == std::string_view::npos;
  if (parsed.err) {
    FUZZ_CHECK(!plain);
    FUZZ_CHECK(parsed.err.Message().rfind("template: fuzz:", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(parsed.value.Name() == "fuzz");
  auto filled = parsed.value.Execute(data());
  if (filled.err) {
    FUZZ_CHECK(!plain);
    FUZZ_CHECK(filled.err.Message().rfind("template: fuzz:", 0) == 0);
    FUZZ_CHECK(filled.value.empty());
    return 0;
  }
  if (plain) FUZZ_CHECK(filled.value == text);
  return 0;
}
