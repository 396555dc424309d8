// Text templates with field references: "{{.Env.CacheFolderPath}}" is
// replaced by that field of the data; text outside "{{" "}}" is copied.
// Nothing else of a template language is understood. Error texts follow the
// usual template wording ("template: <name>:<line>: ...") so they read the
// same wherever a template is reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/error.h"

namespace kivo::texttemplate {

struct Member;

// The data a template reads: a text, a number, a flag or a record of named
// members. typeName appears in error texts ("env.Env", "string").
struct Value {
  enum class Kind { Text, Unsigned, Signed, Flag, Record };
  Kind kind = Kind::Text;
  std::string typeName = "string";
  std::string text;
  uint64_t unsignedNumber = 0;
  int64_t signedNumber = 0;
  bool flag = false;
  std::vector<Member> members;

  static Value Text(std::string s);
  static Value Unsigned(uint64_t n);
  static Value Signed(int64_t n);
  static Value Flag(bool b);
  static Value Record(std::string typeName, std::vector<Member> members);

  // The value's plain text: "{a b {c}}" for records; with names,
  // "{A:a B:b C:{D:c}}".
  std::string Format(bool withNames = false) const;
};

// A member whose name starts with a lower-case letter is private: it is
// printed with its record but a template may not name it. An embedded member
// lends its own members to the enclosing record.
struct Member {
  std::string name;
  Value value;
  bool embedded = false;
};

class Template {
 public:
  Template() = default;

  // Reads the template text. Errors: "template: <name>:<line>: unclosed
  // action", "... missing value for command", and the like.
  static Result<Template> Parse(std::string name, std::string_view text);

  // Fills the template. Errors: "template: <name>:<line>:<col>: executing
  // "<name>" at <.A.B>: can't evaluate field B in type <type>", and the like.
  Result<std::string> Execute(const Value& data) const;

  const std::string& Name() const { return name_; }

 private:
  struct Piece {
    bool isField = false;
    std::string text;                 // copied text, or the reference as written
    std::vector<std::string> fields;  // ".A.B" -> {"A", "B"}; {} means "."
    size_t offset = 0;                // of the reference in the template text
  };
  std::string name_;
  std::string source_;
  std::vector<Piece> pieces_;
};

}  // namespace kivo::texttemplate
