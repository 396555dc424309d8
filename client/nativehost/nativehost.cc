#include "client/nativehost/nativehost.h"
#include "client/common/text.h"

#include <cctype>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace kivo::nativehost {

namespace {

using json = nlohmann::json;

bool onlySpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the
// reader of our message has no use for the tag.
std::string parseErrorText(const std::exception& ex) {
  std::string_view what = ex.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Walks the document once: values of known top-level keys go to their
// fields, everything else is only checked for syntax. A type mismatch is
// remembered and the walk goes on, so a syntax error later in the text is
// the one reported, as the text is not JSON at all.
class Decoder final : public nlohmann::json_sax<json> {
 public:
  Decoder(std::string_view recordName, const std::vector<FieldSpec>& fields)
      : recordName_(recordName), fields_(fields) {}

  const std::optional<std::string>& syntaxError() const { return syntaxError_; }
  const std::optional<std::string>& typeError() const { return typeError_; }

  // null leaves the field as it is, wherever it stands.
  bool null() override { return true; }
  bool boolean(bool) override { return mismatchAtField("bool"); }
  bool number_integer(number_integer_t v) override { return integer(v, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return mismatchAtField("number " + std::to_string(v));
    }
    return integer(static_cast<int64_t>(v), std::to_string(v));
  }
  bool number_float(number_float_t, const string_t& raw) override { return mismatchAtField("number " + raw); }
  bool string(string_t& v) override {
    if (depth_ == 1 && current_) {
      if (auto* s = std::get_if<std::string*>(&current_->target)) {
        **s = std::move(v);
        return true;
      }
    }
    return mismatchAtField("string");
  }
  bool binary(binary_t&) override { return mismatchAtField("binary"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    mismatchAtField("object");
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    mismatchAtField("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = nullptr;
    for (auto& f : fields_) {
      if (f.key == k) {
        current_ = &f;
        return true;
      }
    }
    for (auto& f : fields_) {
      if (EqualFoldAscii(f.key, k)) {
        current_ = &f;
        return true;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxError_ = parseErrorText(ex);
    return false;
  }

 private:
  bool integer(int64_t v, const std::string& text) {
    if (depth_ == 1 && current_) {
      if (auto* i = std::get_if<int64_t*>(&current_->target)) {
        **i = v;
        return true;
      }
    }
    return mismatchAtField("number " + text);
  }

  // A value of the given JSON kind arrived; it is a mismatch when it lands
  // on a known field (or is the document itself), and ignored otherwise.
  bool mismatchAtField(const std::string& kind) {
    if (depth_ == 0) {
      remember("cannot decode " + kind + " into a " + std::string(recordName_) + " message");
    } else if (depth_ == 1 && current_) {
      const char* type = std::holds_alternative<int64_t*>(current_->target) ? "int64" : "string";
      remember("cannot decode " + kind + " into field " + std::string(recordName_) + "." +
               std::string(current_->key) + " of type " + type);
    }
    return true;
  }

  void remember(std::string text) {
    if (!typeError_) typeError_ = std::move(text);
  }

  std::string_view recordName_;
  const std::vector<FieldSpec>& fields_;
  const FieldSpec* current_ = nullptr;
  int depth_ = 0;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
};

}  // namespace

Error DecodeObject(std::string_view text, std::string_view recordName, const std::vector<FieldSpec>& fields) {
  if (onlySpace(text)) return Error("unexpected end of JSON input");
  // The parser would skip a byte order mark; JSON text has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("invalid byte order mark before JSON text");
  // nlohmann's lexer takes a NUL byte for the end of the input, so strict
  // parsing would accept a document followed by "\0" and anything at all.
  // JSON has no place for a raw NUL, not even inside a string.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Error("invalid character '\\x00' at offset " + std::to_string(nul) + " of the JSON text");
  }
  Decoder decoder(recordName, fields);
  try {
    json::sax_parse(text, &decoder, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& ex) {
    return Error(std::string("cannot decode JSON: ") + ex.what());
  }
  if (decoder.syntaxError()) return Error(*decoder.syntaxError());
  if (decoder.typeError()) return Error(*decoder.typeError());
  return Error();
}

std::vector<FieldSpec> ProbeFields(Probe& probe) {
  return {{"id", &probe.Id}, {"contextId", &probe.ContextId}, {"command", &probe.Command}};
}

Error Decode(std::string_view text, Probe& probe) { return DecodeObject(text, "Probe", ProbeFields(probe)); }

}  // namespace kivo::nativehost
