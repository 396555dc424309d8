/*
 * Table-driven tests check that Template::Parse accepts text with {{.Field}} actions and that
 * Execute fills them from a nested Value record. Each Case expects exactly one outcome: the filled
 * string, a parse error message or an execution error message. TemplateTable parses first and
 * calls Execute only when no parse error is expected. Every fill reads the same record from
 * sampleData. Separate tests cover empty output after a failed fill, the template name in error
 * messages, and Value::Format with and without field names.
 */
#include "client/helper/texttemplate/texttemplate.h"

#include <gtest/gtest.h>

namespace kivo::texttemplate {
namespace {

// type t.Data: {Name string; Count uint64; On bool; Inner t.Inner (embedded);
//               Sub t.Sub}, t.Inner: {Promoted string; hidden string},
// t.Sub: {Level int64; Deep t.Deep}, t.Deep: {Word string}
Value sampleData() {
  // The field name hidden starts in lowercase, so the PrivateField case expects the fill to fail
  // with an unexported-field error, yet Format still prints its value.
  Value inner = Value::Record("t.Inner", {{"Promoted", Value::Text("lent")}, {"hidden", Value::Text("secret")}});
  Value deep = Value::Record("t.Deep", {{"Word", Value::Text("bottom")}});
  Value sub = Value::Record("t.Sub", {{"Level", Value::Signed(-3)}, {"Deep", deep}});
  // Inner is passed with a third element set to true; the EmbeddedFieldReachedDirectly case relies
  // on this so that {{.Promoted}} resolves straight from t.Data. Count holds the largest uint64,
  // so UnsignedInDecimal checks that all 20 digits print.
  return Value::Record("t.Data", {
                                     {"Name", Value::Text("kivo")},
                                     {"Count", Value::Unsigned(18446744073709551615ULL)},
                                     {"On", Value::Flag(true)},
                                     {"Inner", inner, true},
                                     {"Sub", sub},
                                 });
}

// Leaving both parseErr and execErr empty means success is expected. parseErr is checked first, so
// a case that sets both never reaches Execute.
struct Case {
  std::string name;
  std::string text;
  std::string want;      // the filled text, when neither error is expected
  std::string parseErr;  // expected parse error, exactly
  std::string execErr;   // expected fill error, exactly
};

// gtest uses this overload so that failure output names the case instead of dumping the struct's
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class TemplateTable : public ::testing::TestWithParam<Case> {};

TEST_P(TemplateTable, ParseAndFill) {
  const Case& c = GetParam();
  // Every case parses under the name logFilename, which is why each expected error message
  // contains it.
  auto parsed = Template::Parse("logFilename", c.text);
  if (!c.parseErr.empty()) {
    ASSERT_TRUE(parsed.err);
    EXPECT_EQ(parsed.err.Message(), c.parseErr);
    return;
  }
  ASSERT_FALSE(parsed.err) << parsed.err.Message();
  auto filled = parsed.value.Execute(sampleData());
  if (!c.execErr.empty()) {
    ASSERT_TRUE(filled.err);
    EXPECT_EQ(filled.err.Message(), c.execErr);
    return;
  }
  ASSERT_FALSE(filled.err) << filled.err.Message();
  EXPECT_EQ(filled.value, c.want);
}

// Parse errors report only a line number, counted by newlines, as in the third-line
// UnclosedActionOnLaterLine case. Fill errors add a column: the 0-based offset of the reference's
// leading dot within its line. In " ab{{ .Nope}}" that dot sits at offset 6, which gives 2:6.
INSTANTIATE_TEST_SUITE_P(
    Fields, TemplateTable,
    ::testing::Values(
        Case{"NoPlaceholder", "/var/log/app.log", "/var/log/app.log", "", ""},
        Case{"Empty", "", "", "", ""},
        Case{"TextField", "{{.Name}}/x.log", "kivo/x.log", "", ""},
        Case{"UnsignedInDecimal", "n={{.Count}}", "n=18446744073709551615", "", ""},
        Case{"SignedInDecimal", "{{.Sub.Level}}", "-3", "", ""},
        Case{"FlagAsWord", "{{.On}}", "true", "", ""},
        Case{"NestedField", "a/{{.Sub.Deep.Word}}/b", "a/bottom/b", "", ""},
        Case{"EmbeddedFieldReachedDirectly", "{{.Promoted}}", "lent", "", ""},
        Case{"EmbeddedFieldReachedByName", "{{.Inner.Promoted}}", "lent", "", ""},
        Case{"SpacesInsideAction", "{{ .Name\t}}", "kivo", "", ""},
        Case{"SeveralActions", "{{.Name}}-{{.On}}-{{.Name}}", "kivo-true-kivo", "", ""},
        Case{"ClosingBracesOutsideActionAreText", "a}}b", "a}}b", "", ""},
        Case{"SingleBraceIsText", "{.Name}", "{.Name}", "", ""},
        Case{"RecordPrintsItsValues", "{{.Sub}}", "{-3 {bottom}}", "", ""},
        Case{"UnclosedAction", "{{.Name", "", "template: logFilename:1: unclosed action", ""},
        Case{"UnclosedActionOnLaterLine", "a\nb\n{{.Name}}{{.On", "", "template: logFilename:3: unclosed action",
             ""},
        Case{"EmptyAction", "x{{ }}", "", "template: logFilename:1: missing value for command", ""},
        Case{"Function", "{{printf}}", "", "template: logFilename:1: function \"printf\" not defined", ""},
        Case{"NotAFieldReference", "{{\"text\"}}", "", "template: logFilename:1: unexpected \"\\\"text\\\"\" in command",
             ""},
        Case{"DoubleDot", "{{.Sub..Level}}", "", "template: logFilename:1: unexpected \".Sub..Level\" in operand", ""},
        Case{"UnknownField", "{{.Nope}}", "", "",
             "template: logFilename:1:2: executing \"logFilename\" at <.Nope>: can't evaluate field Nope in type "
             "t.Data"},
        Case{"UnknownNestedField", "/x/{{.Sub.Nope}}", "", "",
             "template: logFilename:1:5: executing \"logFilename\" at <.Sub.Nope>: can't evaluate field Nope in type "
             "t.Sub"},
        Case{"FieldOfText", "{{.Name.Length}}", "", "",
             "template: logFilename:1:2: executing \"logFilename\" at <.Name.Length>: can't evaluate field Length in "
             "type string"},
        Case{"PrivateField", "{{.hidden}}", "", "",
             "template: logFilename:1:2: executing \"logFilename\" at <.hidden>: hidden is an unexported field of "
             "struct type t.Data"},
        Case{"ErrorPositionOnLaterLine", "x\n ab{{ .Nope}}", "", "",
             "template: logFilename:2:6: executing \"logFilename\" at <.Nope>: can't evaluate field Nope in type "
             "t.Data"}),
    [](const auto& info) { return info.param.name; });

// A fill that fails must leave value empty rather than returning the "/keep/" text written before
// the bad field.
TEST(Template, FailedFillYieldsNoPartialText) {
  auto parsed = Template::Parse("logFilename", "/keep/{{.Nope}}");
  ASSERT_FALSE(parsed.err);
  auto filled = parsed.value.Execute(sampleData());
  ASSERT_TRUE(filled.err);
  EXPECT_EQ(filled.value, "");
}

// The name in the message comes from Parse's first argument, here other instead of logFilename.
TEST(Template, ErrorsNameTheTemplate) {
  auto parsed = Template::Parse("other", "{{.A");
  ASSERT_TRUE(parsed.err);
  EXPECT_EQ(parsed.err.Message(), "template: other:1: unclosed action");
}

// Without names, each record prints its values inside braces, separated by spaces. Passing true
// prefixes each value with Name:, and nested records follow the same rule.
TEST(Value, FormatWithAndWithoutNames) {
  Value v = sampleData();
  EXPECT_EQ(v.Format(), "{kivo 18446744073709551615 true {lent secret} {-3 {bottom}}}");
  EXPECT_EQ(v.Format(true),
            "{Name:kivo Count:18446744073709551615 On:true Inner:{Promoted:lent hidden:secret} "
            "Sub:{Level:-3 Deep:{Word:bottom}}}");
}

}  // namespace
}  // namespace kivo::texttemplate
