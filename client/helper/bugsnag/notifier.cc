/*
 * Holds the process-wide Bugsnag configuration behind a mutex and sends events to the service as
 * version-4 JSON payloads, one synchronous request each. Configure merges the non-empty fields of
 * its argument into a lazily created State. On the first call it also fills in the build-setting
 * endpoint and this machine's host name, and after releasing the lock it starts the crash watcher
 * or becomes it. Notify checks the key length, builds the body with BuildPayload, adds headers
 * with a send timestamp and posts through the HTTP client. Every failure goes to the
 * configuration's Diagnostics logger before it is returned.
 */
#include "client/helper/bugsnag/notifier.h"

#include <climits>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client/buildsettings/buildsettings.h"
#include "client/common/hex.h"
#include "client/helper/bugsnag/watcher.h"
#include "client/helper/httpclient/httpclient.h"
#include "client/platform/platform.h"

namespace kivo::bugsnag {

namespace {

constexpr std::string_view kPayloadVersion = "4";
constexpr size_t kApiKeyLength = 32;

std::string hostname() {
  // 255 bytes is the longest name either system allows.
  char buf[256] = {};
  // The buffer is zeroed and only size-1 bytes are offered, so the last byte stays zero even if a
  // long name is cut without a terminator; on failure the host name is empty.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

struct State {
  std::mutex mu;
  bool configured = false;
  Configuration config;
};

State& state() {
  // The State is never deleted, so static destruction at exit cannot tear down the mutex or
  // configuration under a late caller.
  static State* s = new State;
  return *s;
}

// "2026-12-17T02:03:04.123Z"
std::string sentAt() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  // Milliseconds come from truncating nanoseconds: tv_nsec 123456789 gives 123, printed as ".123".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1'000'000);
  return buf;
}

void diagnose(const Configuration& config, const std::string& message) {
  // With no logger set, the message is silently dropped.
  if (config.Diagnostics) config.Diagnostics->Printf(message);
}

}  // namespace

void Configure(const Configuration& c) {
  Configuration merged;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(state().mu);
    Configuration& cur = state().config;
    // Defaults are applied once, before the first merge; later calls with an empty Endpoint keep
    // whatever value is current rather than resetting it.
    if (!state().configured) {
      cur.Endpoint = std::string(buildsettings::bugsnagEndpoint);
      cur.Hostname = hostname();
      state().configured = true;
      first = true;
    }
    if (!c.APIKey.empty()) cur.APIKey = c.APIKey;
    if (!c.ReleaseStage.empty()) cur.ReleaseStage = c.ReleaseStage;
    if (!c.AppVersion.empty()) cur.AppVersion = c.AppVersion;
    if (!c.Endpoint.empty()) cur.Endpoint = c.Endpoint;
    if (!c.Hostname.empty()) cur.Hostname = c.Hostname;
    if (c.Diagnostics) cur.Diagnostics = c.Diagnostics;
    // A copy is taken under the lock so the watcher below works from a consistent snapshot without
    // holding the mutex.
    merged = cur;
  }
  if (first) {
    if (IsWatcherInstance()) BecomeWatcherAndExit(merged);  // never returns
    StartWatcher();
  }
}

Configuration CurrentConfiguration() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().config;
}

std::string BuildPayload(const Event& ev, const Configuration& config) {
  using nlohmann::json;
  json frames = json::array();
  for (const StackFrame& f : ev.Stacktrace) {
    json frame = {{"file", f.File}, {"lineNumber", f.LineNumber}, {"method", f.Method}, {"inProject", f.InProject}};
    if (f.MachO) {
      // Addresses as Bugsnag's macOS notifier writes them: "0x" and
      // lower-case digits; isPC only where it holds.
      const MachOFrame& m = *f.MachO;
      frame["frameAddress"] = HexNumber(m.FrameAddress);
      // An unknown symbol start (0) is left out rather than sent as "0x0".
      if (m.SymbolAddress != 0) frame["symbolAddress"] = HexNumber(m.SymbolAddress);
      frame["machoFile"] = m.File;
      frame["machoUUID"] = m.UUID;
      frame["machoLoadAddress"] = HexNumber(m.LoadAddress);
      frame["machoVMAddress"] = HexNumber(m.VMAddress);
      if (m.IsPC) frame["isPC"] = true;
    }
    frames.push_back(std::move(frame));
  }
  json metaData = json::object();
  // Each tab becomes a nested JSON object; an event without metadata sends an empty object.
  for (const auto& [tab, values] : ev.MetaData) {
    json t = json::object();
    for (const auto& [k, v] : values) t[k] = v;
    metaData[tab] = t;
  }
  json event = {
      {"payloadVersion", kPayloadVersion},
      {"exceptions", json::array({{{"errorClass", ev.ErrorClass}, {"message", ev.Message}, {"stacktrace", frames}}})},
      {"severity", ev.Severity},
      {"unhandled", ev.Unhandled},
      {"severityReason", {{"type", ev.SeverityReason}}},
      {"app", {{"releaseStage", config.ReleaseStage}, {"version", config.AppVersion}}},
      {"device",
       {{"hostname", config.Hostname}, {"osName", std::string(platform::Target().osName)}}},
      {"user", json::object()},
      {"metaData", metaData},
  };
  json payload = {
      {"apiKey", config.APIKey},
      {"payloadVersion", kPayloadVersion},
      {"notifier",
       {{"name", "RYX Bugsnag Notifier"},
        {"version", std::string(buildsettings::versionString)},
        {"url", "https://docs.bugsnag.com/api/error-reporting/"}}},
      {"events", json::array({event})},
  };
  // Invalid UTF-8 (a message with a raw byte) is replaced, not refused: a
  // report with one odd character beats no report.
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

Error Notify(const Event& ev, const Configuration& config) {
  // The check happens before any network use: a 31-character key fails with "invalid API key: 31
  // characters, want 32".
  if (config.APIKey.size() != kApiKeyLength) {
    Error err("invalid API key: " + std::to_string(config.APIKey.size()) + " characters, want " +
              std::to_string(kApiKeyLength));
    diagnose(config, "bugsnag.Notify: " + err.Message());
    return err;
  }
  const std::string body = BuildPayload(ev, config);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"Bugsnag-Api-Key", config.APIKey},
      {"Bugsnag-Payload-Version", std::string(kPayloadVersion)},
      {"Bugsnag-Sent-At", sentAt()},
  };
  // All three limits share one value, so connecting, stalling and the whole request are each
  // capped at ten seconds.
  httpclient::Limits limits;
  limits.connect = kNotifyTimeLimit;
  limits.stall = kNotifyTimeLimit;
  limits.total = kNotifyTimeLimit;
  Result<httpclient::Response> r = httpclient::Post(config.Endpoint, headers, body, limits);
  if (r.err) {
    diagnose(config, "bugsnag.Notify: " + r.err.Message());
    return r.err;
  }
  // Any other status, even another 2xx, is reported as a failure with the endpoint named.
  if (r.value.status != 200) {
    Error err("got HTTP status " + std::to_string(r.value.status) + " from " + config.Endpoint);
    diagnose(config, "bugsnag.Notify: " + err.Message());
    return err;
  }
  return Error();
}

}  // namespace kivo::bugsnag
