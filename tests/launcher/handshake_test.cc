// The pieces of the handshake that have no process around them: decoding of
// the message records, the names of the exit codes, and the masking of
// credentials in logged message text.
#include <gtest/gtest.h>

#include "client/autoupdater/autoupdater.h"
#include "client/autoupdater/messagetext.h"
#include "client/autoupdater/exitcodes/exitcodes.h"
#include "client/command/version/version.h"

namespace kivo {
namespace {

struct DecodeCase {
  std::string text;
  bool ok;
  int64_t id = 0;
  std::string contextId = {}, command = {}, expected = {};
};

TEST(VersionDecode, Table) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<DecodeCase> cases = {
      {R"({"id":7,"contextId":"ctx","command":"version","expected":"2.3.1"})", true, 7, "ctx", "version", "2.3.1"},
      {R"({"Command":"version","EXPECTED":"1.0","ID":3,"contextid":"c"})", true, 3, "c", "version", "1.0"},
      {R"({"COMMAND":"other","command":"version"})", true, 0, "", "version", ""},
      {R"({"command":"version","extra":{"nested":[1,2.5,true,null,"x"]},"more":-1.5e3})", true, 0, "", "version", ""},
      {" \t\r\n{\"command\":\"version\"}\n ", true, 0, "", "version", ""},
      {"null", true},
      {" null ", true},
      {"{}", true},
      {R"({"id":null,"command":null,"expected":null,"contextId":null})", true},
      {R"({"id":9223372036854775807})", true, INT64_MAX},
      {R"({"id":-9223372036854775808})", true, INT64_MIN},
      {R"({"id":-0})", true, 0},
      {R"({"expected":"a\u002fb"})", true, 0, "", "", "a/b"},
      // Not JSON, or not one object.
      {"", false},
      {"  \n", false},
      {"{", false},
      {"[]", false},
      {R"(["version"])", false},
      {R"("version")", false},
      {"1", false},
      {"true", false},
      {R"({"command":"version"} x)", false},
      {R"({"command":"version"}{"command":"version"})", false},
      {bom + R"({"command":"version"})", false},
      {R"({"command":"version",})", false},
      // A NUL byte ends nothing: whatever follows it is still part of the text.
      {std::string(R"({"command":"version","expected":"1.0"})") + std::string("\0garbage[", 9), false},
      {std::string(R"({"command":"version"})") + std::string(1, '\0'), false},
      {std::string(1, '\0') + R"({"command":"version"})", false},
      {std::string(R"({"command":"ver)") + std::string(1, '\0') + R"(sion"})", false},
      // "id" must be a whole number within int64.
      {R"({"id":"7"})", false},
      {R"({"id":1.0})", false},
      {R"({"id":1e3})", false},
      {R"({"id":1E3})", false},
      {R"({"id":-2.5})", false},
      {R"({"id":9223372036854775808})", false},
      {R"({"id":-9223372036854775809})", false},
      {R"({"id":18446744073709551616})", false},
      {R"({"id":true})", false},
      {R"({"id":[1]})", false},
      // Text fields take only strings.
      {R"({"command":5})", false},
      {R"({"command":false})", false},
      {R"({"expected":["2.3.1"]})", false},
      {R"({"contextId":{}})", false},
      // A type mismatch before a syntax error still fails.
      {R"({"id":"x",)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    version::Version v;
    Error err = version::Decode(c.text, v);
    if (!c.ok) {
      EXPECT_TRUE(err);
      EXPECT_FALSE(err.Message().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(v.Id, c.id);
    EXPECT_EQ(v.ContextId, c.contextId);
    EXPECT_EQ(v.Command, c.command);
    EXPECT_EQ(v.Expected, c.expected);
  }
}

TEST(VersionDecode, EmptyInputSaysSo) {
  version::Version v;
  EXPECT_EQ(version::Decode("", v).Message(), "unexpected end of JSON input");
}

TEST(VersionResponse, EncodesAndDecodes) {
  EXPECT_EQ(version::Encode({}), R"({"version":""})");
  EXPECT_EQ(version::Encode({"2.3.1"}), R"({"version":"2.3.1"})");
  version::VersionResponse r;
  ASSERT_FALSE(version::Decode(R"({"Version":"9.9","id":"ignored"})", r));
  EXPECT_EQ(r.Version, "9.9");
  EXPECT_TRUE(version::Decode(R"({"version":1})", r));
}

TEST(ExitCodes, Names) {
  const std::vector<std::string> names = {
      "Ok",
      "CannotReadInitialVersionCommand",
      "InitialMessageNotVersionCommand",
      "EmptyExpectedVersion",
      "TemporaryDownloadError",
      "BinaryNotAvailable",
      "CannotDownloadBinary",
      "CannotOpenBinaryForReading",
      "CannotOpenBinaryForWriting",
      "MissingBinaryHash",
      "BinaryHashDoesNotMatch",
      "CannotWriteBinary",
      "CannotStartCommand",
      "NativeProtocolError",
  };
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(exitcodes::String(static_cast<exitcodes::Code>(i)), names[i]);
  }
  EXPECT_EQ(exitcodes::String(static_cast<exitcodes::Code>(14)), "Code(14)");
  EXPECT_EQ(exitcodes::String(static_cast<exitcodes::Code>(-1)), "Code(-1)");
  EXPECT_EQ(exitcodes::String(static_cast<exitcodes::Code>(1000)), "Code(1000)");
}

TEST(MaskTokens, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"command":"version","expected":"2.3.1"})", R"({"command":"version","expected":"2.3.1"})"},
      {R"({"access_token":"ya29.a0AfH6SMBx-y_z.9"})", R"({"access_token":"ya29.[masked]"})"},
      {R"({"refresh_token":"1//0gLx-AbC_d"})", R"({"refresh_token":"1//[masked]"})"},
      {R"({"jwt":"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"})", R"({"jwt":"eyJ[masked]"})"},
      {"Authorization: Bearer ya29.secret to the end", "Authorization: Bearer ya29.[masked]"},
      {"'eyJabc' and 'ya29.def' stay apart", "'eyJ[masked]' and 'ya29.[masked]' stay apart"},
      {R"({"a":"ya29.one","b":"1//two","c":"eyJthree"})", R"({"a":"ya29.[masked]","b":"1//[masked]","c":"eyJ[masked]"})"},
      {std::string("ya29.\xff\xfe\x00raw", 12) + "\"", "ya29.[masked]\""},
      // Escaped in JSON: masked on the decoded text, the string re-encoded.
      {R"({"refresh_token":"1\/\/0gLx-AbC_d"})", R"({"refresh_token":"1//[masked]"})"},
      {R"({"access_token":"ya29\u002ea0AfH6"})", R"({"access_token":"ya29.[masked]"})"},
      {R"({"jwt":"\u0065yJhbGciOi.x"})", R"({"jwt":"eyJ[masked]"})"},
      {R"({"auth":"Bearer ya29.abc","n":"\u00e9\/"})", R"({"auth":"Bearer ya29.[masked]","n":"\u00e9\/"})"},
      // Only where a word begins.
      {R"({"song":"heyJude","n":"21//3","host":"xya29.example"})",
       R"({"song":"heyJude","n":"21//3","host":"xya29.example"})"},
      {"heyJude and eyJx", "heyJude and eyJ[masked]"},
      {R"({"t":"a=eyJb"})", R"({"t":"a=eyJ[masked]"})"},
      // Percent-encoded, as in a URL or a form body.
      {"refresh_token=1%2F%2F0gLx-AbC", "refresh_token=1%2F%2F[masked]"},
      {"Authorization%3ABearer%20ya29.a0AfH6", "Authorization%3ABearer%20ya29.[masked]"},
      {"t=ya29%2ea0&u=%65yJhbGc", "t=ya29%2e[masked]"},
      {R"({"url":"https://x.example/cb?code=1%2f%2f0g#s"})", R"({"url":"https://x.example/cb?code=1%2f%2f[masked]"})"},
      {"100%25 and %2Fya29%zz", "100%25 and %2Fya29%zz"},
      {"x%41ya29.secret", "x%41ya29.secret"},  // %41 is a letter: inside a word
      // Strings that are not JSON (a raw control character, a bad escape)
      // are decoded as far as JSON's escapes go, so an escape hides no word
      // start and the quotes pair as before.
      {"{\"a\":\"ya29.abc\\\"d\x01\"}", "{\"a\":\"ya29.[masked]\\\"d\\u0001\"}"},
      {"{\"a\":\"\x01ya29.abc\\\\\"}", "{\"a\":\"\\u0001ya29.[masked]\"}"},
      {"\"\x01\\teyJabc\\q\\ud83d\\ude00\\ud800x\"", "\"\\u0001\\teyJ[masked]\""},
      {"\"\x01\\ud83d\\ude00 \\ud800 \\q 1//x\"", "\"\\u0001\xf0\x9f\x98\x80 \xef\xbf\xbd \\\\q 1//[masked]\""},
      // Outside strings, a backslash that escapes the quote ending a token
      // stays with it.
      {"it\\'s ya29.abc\\'s", "it\\'s ya29.[masked]\\'s"},
      // A text cut inside a string still hides the token's start.
      {R"({"refresh_token":"1\/\/0gLx-Ab)", R"({"refresh_token":"1//[masked]")"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(autoupdater::maskTokens(in), want) << in;
  }
}

TEST(LoggableText, BoundedAndMasked) {
  EXPECT_EQ(autoupdater::loggableText(R"({"a":"ya29.x"})"), R"({"a":"ya29.[masked]"})");
  const std::string atLimit(autoupdater::kLoggedTextMax, 'x');
  EXPECT_EQ(autoupdater::loggableText(atLimit), atLimit);
  const std::string big = R"({"t":"eyJ)" + std::string(4 << 20, 'z') + R"("})";
  const std::string logged = autoupdater::loggableText(big);
  EXPECT_EQ(logged, R"({"t":"eyJ[masked]" ... ()" + std::to_string(big.size()) + " bytes)");
}

}  // namespace
}  // namespace kivo
