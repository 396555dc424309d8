#include "client/autoupdater/autoupdater.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "client/autoupdater/local.h"
#include "client/autoupdater/nativeproxy.h"
#include "client/autoupdater/prune.h"
#include "client/bootstrap/bootstrap.h"
#include "client/common/fd.h"
#include "client/helper/bugsnag/crash.h"
#include "client/helper/log/log.h"
#include "client/helper/nmprotocol/nmprotocol.h"
#include "client/helper/systemproxy/systemproxy.h"

namespace kivo::autoupdater {

using exitcodes::Code;

namespace {

constexpr std::chrono::milliseconds kErrorReplyWait{2000};

// Shutdown belongs to every way out of the main operation that returns or
// unwinds; an exit call skips it on purpose.
struct ShutdownOnReturn {
  ~ShutdownOnReturn() { bootstrap::Shutdown(); }
};

bool isSinglePathElement(std::string_view v) {
  return v != "." && v != ".." && v.find('/') == std::string_view::npos &&
         v.find('\0') == std::string_view::npos;
}

bool isWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Masks tokens in text taken as it stands. Prefixes: "ya29." an OAuth 2.0
// access token, "1//" a refresh token, "eyJ" a JSON Web Token (base64url of
// the header's opening {"). Each runs to the next quotation mark, which in a
// JSON text is the end of the string that holds it; any byte, valid UTF-8
// or not, is part of it.
std::string maskPlain(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {"ya29.", "1//", "eyJ"};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    std::string_view prefix;
    if (i == 0 || !isWordByte(text[i - 1])) {
      for (auto p : kPrefixes) {
        if (text.substr(i, p.size()) == p) prefix = p;
      }
    }
    if (prefix.empty()) {
      out += text[i++];
      continue;
    }
    out += prefix;
    out += "[masked]";
    i = std::min(text.find_first_of("'\"", i + prefix.size()), text.size());
  }
  return out;
}

// The decoded content of a JSON string literal's inside, or nullopt when it
// is not one. A literal cut short (a bounded log prefix) is decoded as far as
// its last whole character.
std::optional<std::string> decodeJsonString(std::string_view inside, bool cut) {
  for (size_t drop = 0; drop <= (cut ? std::min<size_t>(6, inside.size()) : 0); ++drop) {
    std::string literal = "\"" + std::string(inside.substr(0, inside.size() - drop)) + "\"";
    auto doc = nlohmann::json::parse(literal, nullptr, /*allow_exceptions=*/false);
    if (doc.is_string()) return doc.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::string maskTokens(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('"', i);
    out += maskPlain(text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (open == std::string_view::npos) break;
    size_t close = open + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    const bool cut = close >= text.size();
    std::string_view inside = text.substr(open + 1, (cut ? text.size() : close) - open - 1);
    std::string_view literal = text.substr(open, cut ? std::string_view::npos : close - open + 1);
    i = cut ? text.size() : close + 1;
    auto decoded = decodeJsonString(inside, cut);
    if (!decoded) {
      out += maskPlain(literal);
      continue;
    }
    std::string masked = maskPlain(*decoded);
    if (masked == *decoded) {
      out += literal;
    } else {
      out += nlohmann::json(masked).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return out;
}

std::string loggableText(std::string_view text) {
  if (text.size() <= kLoggedTextMax) return maskTokens(text);
  return maskTokens(text.substr(0, kLoggedTextMax)) + " ... (" + std::to_string(text.size()) + " bytes)";
}

void processInit() {
  // Crash reports first, so even a crash during start-up leaves one; then the
  // proxy variables, before the main operation makes a request or starts the
  // client. The crash watcher itself starts later, in Bootstrap.
  bugsnag::InstallCrashHandlers();
  systemproxy::AutoDetectProxy();
}

void stderrLine(const std::string& text) {
  std::string line = text + "\n";
  (void)WriteAll(STDERR_FILENO, line.data(), line.size());
}

void logMessageText(std::string_view prefix, std::string_view text) {
  if (static_cast<int>(log::GetLevel()) < static_cast<int>(log::Level::Debug)) return;
  log::Debugf(std::string(prefix) + loggableText(text));
}

void exitOnError(Code code) {
  if (code == Code::Ok) return;
  const std::string name = exitcodes::String(code);
  log::Errorf("Exiting with " + name + " (code " + std::to_string(static_cast<int>(code)) + ")");
  // The name is one of ours: letters only, nothing to escape.
  const std::string reply = R"({"bootstrapError":")" + name + R"("})";
  // Bounded: a relay writer blocked on a browser that stopped reading holds
  // standard output for good, and the exit must not wait for it.
  if (Error err = nmprotocol::WriteMessageWithin(reply, nmprotocol::Stdout(), kErrorReplyWait)) {
    log::WithError(err).Errorf("exitOnError: can't write message: &{" + name + "}");
  }
  ::_exit(static_cast<int>(code));
}

InitialMessage readInitialMessage() {
  auto msg = nmprotocol::ReadMessage(STDIN_FILENO);
  if (msg.err) {
    stderrLine("Error reading message, stopping early: " + msg.err.Message());
    return {std::nullopt, Code::CannotReadInitialVersionCommand};
  }
  return {std::move(msg.value), Code::Ok};
}

Handshake initVersionHandshake(const std::optional<std::string>& payload) {
  const std::string_view text = payload ? std::string_view(*payload) : std::string_view();
  logMessageText("Received ", text);
  Handshake h;
  if (Error err = version::Decode(text, h.version)) {
    stderrLine("Error parsing message: " + err.Message());
    h.code = Code::CannotReadInitialVersionCommand;
    return h;
  }
  if (h.version.Command != "version") {
    stderrLine("Not a version message");
    h.code = Code::InitialMessageNotVersionCommand;
    return h;
  }
  if (h.version.Expected.empty()) {
    stderrLine("Empty expected version");
    h.code = Code::EmptyExpectedVersion;
    return h;
  }
  // The expected version names a cache folder and a segment of the download
  // address; anything that could climb out of either is refused.
  if (!isSinglePathElement(h.version.Expected)) {
    stderrLine("Expected version is not a single path element");
    h.code = Code::EmptyExpectedVersion;
    return h;
  }
  log::Debugf("Expected version: " + h.version.Expected);
  return h;
}

void Main() {
  auto env = bootstrap::Bootstrap("{{.Env.CacheFolderPath}}/logs/bootstrap.log");
  ShutdownOnReturn shutdown;
  if (!env) return;

  InitialMessage first = readInitialMessage();
  exitOnError(first.code);

  Handshake handshake = initVersionHandshake(first.payload);
  exitOnError(handshake.code);

  // Held for the life of the process, so that no other launcher's pruning
  // takes the folder away while this one downloads into it or runs from it.
  UniqueFd versionHold = holdVersionFolder(handshake.version.Expected, env->CacheFolderPath);
  CheckBinaryResult binary = checkBinary(handshake.version.Expected, env->CacheFolderPath, kDownloadPolicy);
  exitOnError(binary.code);
  markUsed(binary.path);

  // A payload is present here: end of input fails the handshake above.
  exitOnError(startAndWait(binary.path, *first.payload));
}

}  // namespace kivo::autoupdater
