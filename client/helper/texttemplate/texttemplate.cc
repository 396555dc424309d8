/*
 * Turns template text into a list of pieces: literal text to copy, or a field reference split into
 * names. Execute later fills those pieces from a Value tree. Parse keeps the name and a copy of
 * the source so that Execute can turn a piece's byte offset into a line and column for its error
 * texts. Execute follows each reference from the data root through record members, searching
 * embedded records after a record's own members, and appends the plain Format text of the value it
 * reaches. Both stop at the first error and return an empty result alongside it.
 */
#include "client/helper/texttemplate/texttemplate.h"

#include <algorithm>

#include "client/common/quote.h"

namespace kivo::texttemplate {

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isIdentChar(char c) {
  // Bytes of 0x80 and above count as identifier characters, so UTF-8 encoded letters pass without
  // being decoded.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Digits are accepted in any position, so "1" and "2a" pass as identifiers too.
bool isIdentifier(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isIdentChar); }

// Only an ASCII lower-case first letter makes a name private; "_x" or a name starting with a
// non-ASCII byte is not private.
bool isPrivate(std::string_view name) { return !name.empty() && name[0] >= 'a' && name[0] <= 'z'; }

int lineAt(std::string_view text, size_t offset) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// Column as template errors count it: bytes from the start of the line,
// starting at 0.
size_t columnAt(std::string_view text, size_t offset) {
  // Same example: the last newline is at 2, so offset 7 is column 7 - 3 = 4; with no newline, the
  // offset itself is the column.
  size_t nl = text.substr(0, offset).rfind('\n');
  return nl == std::string_view::npos ? offset : offset - (nl + 1);
}

// The member named `name` of a record, looking into embedded members when the
// record has no member of its own by that name.
const Member* findMember(const Value& record, std::string_view name) {
  // Own members come first and win over any embedded member of the same name; embedded records are
  // then searched in member order, depth first, and the first hit is returned.
  for (const Member& m : record.members) {
    if (m.name == name) return &m;
  }
  for (const Member& m : record.members) {
    if (m.embedded && m.value.kind == Value::Kind::Record) {
      if (const Member* inner = findMember(m.value, name)) return inner;
    }
  }
  return nullptr;
}

}  // namespace

Value Value::Text(std::string s) {
  Value v;
  v.kind = Kind::Text;
  v.typeName = "string";
  v.text = std::move(s);
  return v;
}

Value Value::Unsigned(uint64_t n) {
  Value v;
  v.kind = Kind::Unsigned;
  v.typeName = "uint64";
  v.unsignedNumber = n;
  return v;
}

Value Value::Signed(int64_t n) {
  Value v;
  v.kind = Kind::Signed;
  v.typeName = "int64";
  v.signedNumber = n;
  return v;
}

Value Value::Flag(bool b) {
  Value v;
  v.kind = Kind::Flag;
  v.typeName = "bool";
  v.flag = b;
  return v;
}

Value Value::Record(std::string typeName, std::vector<Member> members) {
  Value v;
  v.kind = Kind::Record;
  v.typeName = std::move(typeName);
  v.members = std::move(members);
  return v;
}

// Text values come out raw, without quotes, and records recurse through their members with the
// same withNames setting.
std::string Value::Format(bool withNames) const {
  switch (kind) {
    case Kind::Text: return text;
    case Kind::Unsigned: return std::to_string(unsignedNumber);
    case Kind::Signed: return std::to_string(signedNumber);
    case Kind::Flag: return flag ? "true" : "false";
    case Kind::Record: break;
  }
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ' ';
    if (withNames) out += members[i].name + ":";
    out += members[i].value.Format(withNames);
  }
  out += '}';
  return out;
}

Result<Template> Template::Parse(std::string name, std::string_view text) {
  Result<Template> r;
  Template& t = r.value;
  t.name_ = std::move(name);
  t.source_ = std::string(text);
  // Every parse error discards the pieces built so far by resetting the value to an empty
  // Template, and reports the line of the opening "{{".
  auto fail = [&](size_t at, const std::string& why) {
    r.err = Error("template: " + t.name_ + ":" + std::to_string(lineAt(text, at)) + ": " + why);
    r.value = Template();
    return r;
  };

  size_t pos = 0;
  while (pos < text.size()) {
    // Text after the last action, or all of it when there is none, becomes one final literal
    // piece.
    size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) {
      t.pieces_.push_back({false, std::string(text.substr(pos)), {}, pos});
      break;
    }
    if (open > pos) t.pieces_.push_back({false, std::string(text.substr(pos, open - pos)), {}, pos});
    size_t close = text.find(kClose, open + kOpen.size());
    // The close is searched only after the opening braces, so "{{}}" is an empty action rather
    // than an unclosed one.
    if (close == std::string_view::npos) return fail(open, "unclosed action");

    size_t begin = open + kOpen.size();
    size_t end = close;
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    std::string_view action = text.substr(begin, end - begin);
    pos = close + kClose.size();

    if (action.empty()) return fail(open, "missing value for command");
    // Only references starting with '.' are accepted: a bare identifier is reported as an
    // undefined function, anything else as unexpected.
    if (action.front() != '.') {
      if (isIdentifier(action)) return fail(open, "function " + Quote(action) + " not defined");
      return fail(open, "unexpected " + Quote(action) + " in command");
    }
    // The offset is that of the trimmed reference, which Execute turns into line and column.
    Piece field{true, std::string(action), {}, begin};
    // A lone "." keeps fields empty, so Execute formats the whole data value.
    if (action != ".") {
      size_t i = 0;
      while (i < action.size()) {
        // action[i] is a '.' here
        size_t next = action.find('.', i + 1);
        // Each segment runs from just after one dot to the next: ".A.B" gives "A" then "B", while
        // ".A." or "..A" yields an empty segment and fails.
        std::string_view segment = action.substr(i + 1, next == std::string_view::npos ? next : next - i - 1);
        if (!isIdentifier(segment)) return fail(open, "unexpected " + Quote(action) + " in operand");
        field.fields.emplace_back(segment);
        if (next == std::string_view::npos) break;
        i = next;
      }
    }
    t.pieces_.push_back(std::move(field));
  }
  return r;
}

Result<std::string> Template::Execute(const Value& data) const {
  Result<std::string> r;
  for (const Piece& p : pieces_) {
    if (!p.isField) {
      r.value += p.text;
      continue;
    }
    // On failure the output built so far is cleared, so callers never get partly filled text.
    auto fail = [&](const std::string& why) {
      r.value.clear();
      r.err = Error("template: " + name_ + ":" + std::to_string(lineAt(source_, p.offset)) + ":" +
                    std::to_string(columnAt(source_, p.offset)) + ": executing " + Quote(name_) + " at <" + p.text +
                    ">: " + why);
      return r;
    };
    // Walks one member per field name; a non-record value met before the names run out fails with
    // that value's typeName.
    const Value* cur = &data;
    for (const std::string& f : p.fields) {
      if (cur->kind != Value::Kind::Record) return fail("can't evaluate field " + f + " in type " + cur->typeName);
      const Member* m = findMember(*cur, f);
      if (m == nullptr) return fail("can't evaluate field " + f + " in type " + cur->typeName);
      // Privacy is judged by the found member's own name, which may come from an embedded record.
      if (isPrivate(m->name)) return fail(f + " is an unexported field of struct type " + cur->typeName);
      cur = &m->value;
    }
    r.value += cur->Format();
  }
  return r;
}

}  // namespace kivo::texttemplate
