// The log file name template. Parsing and filling either succeed or give
// an error that names the template (and no partial text); text without
// "{{" is copied as it is; and a template whose actions are all plain field
// references fills exactly as a straightforward substitution would, or
// fails when one of the fields does not exist.
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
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

// What each reference to data() gives.
const std::map<std::string, std::string, std::less<>> kFilled = {
    {".", "{kivo 18446744073709551615 true {lent secret} {-3 {x}}}"},
    {".Name", "kivo"},
    {".Count", "18446744073709551615"},
    {".On", "true"},
    {".Inner", "{lent secret}"},
    {".Promoted", "lent"},
    {".Inner.Promoted", "lent"},
    {".Sub", "{-3 {x}}"},
    {".Sub.Level", "-3"},
    {".Sub.Deep", "{x}"},
    {".Sub.Deep.Word", "x"},
};

bool isFieldPath(std::string_view s) {
  if (s == ".") return true;
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '.' || i + 1 >= s.size() || !std::isalpha(static_cast<unsigned char>(s[i + 1]))) return false;
    for (++i; i < s.size() && s[i] != '.'; ++i) {
      if (!std::isalnum(static_cast<unsigned char>(s[i])) && s[i] != '_') return false;
    }
  }
  return true;
}

// The substitution, when every action is a field path: the filled text,
// or nullopt when some field does not exist. Other templates are not
// judged here.
struct Substituted {
  bool judged = false;
  std::optional<std::string> text;
};

Substituted substitute(std::string_view t) {
  std::string out;
  bool missing = false;
  for (size_t at = 0;;) {
    const size_t open = t.find("{{", at);
    if (open == std::string_view::npos) {
      out.append(t.substr(at));
      break;
    }
    const size_t close = t.find("}}", open + 2);
    if (close == std::string_view::npos) return {};
    std::string_view ref = t.substr(open + 2, close - open - 2);
    const auto first = ref.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    ref = ref.substr(first, ref.find_last_not_of(" \t\r\n") - first + 1);
    if (!isFieldPath(ref)) return {};
    out.append(t.substr(at, open - at));
    if (auto it = kFilled.find(ref); it != kFilled.end()) {
      out += it->second;
    } else {
      missing = true;
    }
    at = close + 2;
  }
  if (missing) return {true, std::nullopt};
  return {true, out};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto parsed = tt::Template::Parse("fuzz", text);
  const bool plain = text.find("{{") == std::string_view::npos;
  const Substituted want = substitute(text);
  if (want.judged) FUZZ_CHECK(!parsed.err);
  if (parsed.err) {
    FUZZ_CHECK(!plain);
    FUZZ_CHECK(parsed.err.Message().rfind("template: fuzz:", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(parsed.value.Name() == "fuzz");
  auto filled = parsed.value.Execute(data());
  if (filled.err) {
    FUZZ_CHECK(!plain);
    FUZZ_CHECK(!want.judged || !want.text);
    FUZZ_CHECK(filled.err.Message().rfind("template: fuzz:", 0) == 0);
    FUZZ_CHECK(filled.value.empty());
    return 0;
  }
  if (plain) FUZZ_CHECK(filled.value == text);
  if (want.judged) {
    FUZZ_CHECK(want.text.has_value());
    FUZZ_CHECK(filled.value == *want.text);
  }
  return 0;
}
