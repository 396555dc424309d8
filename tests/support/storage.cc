/*
 * Runs a Python server as a child process and steers it through files in this object's temporary
 * folder. The constructor writes the sample script and a first control.json, starts the server
 * with the shared certificate folder and the hosts it must cover, and takes the port from the
 * server's first line of output. Routes set by a test are kept in routes_, and the whole map is
 * written to control.json again after every change. The server's requests.log and sent.log in the
 * same folder are read back as StorageRequest values and byte totals.
 */
#include "tests/support/storage.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include "client/buildsettings/buildsettings.h"
#include "client/platform/platform.h"

namespace kivo::testsupport {

namespace {

// One CA and server certificate per test process: making them takes a moment
// and every storage of the process can share them.
const std::string& certFolder() {
  // Function-local statics: the folder is made on the first call and lives until the process
  // exits, so every Storage of the process passes the same "certs" path to its server.
  static TempDir dir;
  static const std::string path = dir / "certs";
  return path;
}

// Lets only one constructor at a time start a server against the shared certificate folder, even
// when Storage objects are built on several threads.
std::mutex startMutex;

// The version as one path segment, the way the storage's object names are
// written: unreserved bytes stay, everything else is %XX.
std::string escapeSegment(const std::string& s) {
  // Each byte outside A–Z, a–z, 0–9 and "-._~" becomes %XX in upper-case hexadecimal. For example,
  // "2.3.1" stays as it is, and "a/b" becomes "a%2Fb", so the version remains one path segment.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Optional fields are written only when they differ from their defaults, so the server sees only
// the settings a test turned on. bodyFile wins over body, and each stall or trickle setting goes
// out together with its partner.
nlohmann::json replyJson(const StorageReply& r) {
  nlohmann::json j;
  j["status"] = r.status;
  auto headers = nlohmann::json::array();
  // Headers are written as [name, value] pairs in a list rather than an object, which keeps their
  // order and any repeated names.
  for (auto& [k, v] : r.headers) headers.push_back({k, v});
  j["headers"] = headers;
  if (r.bodyFile) {
    j["bodyFile"] = *r.bodyFile;
  } else {
    j["body"] = r.body;
  }
  if (r.contentLength) j["contentLength"] = *r.contentLength;
  if (r.stallBeforeHeaders > 0) j["stallBeforeHeaders"] = r.stallBeforeHeaders;
  // -1 means off, so 0 is a real setting.
  if (r.stallAfterBytes >= 0) {
    j["stallAfterBytes"] = r.stallAfterBytes;
    j["stallSeconds"] = r.stallSeconds;
  }
  if (r.undeclaredLength) j["undeclared"] = true;
  if (r.trickleBytes > 0) {
    j["trickleBytes"] = r.trickleBytes;
    j["trickleSeconds"] = r.trickleSeconds;
  }
  if (r.drop) j["drop"] = true;
  if (r.cutAfterBytes >= 0) j["cutAfterBytes"] = r.cutAfterBytes;
  if (r.ranges) {
    j["ranges"] = true;
    j["rangeShift"] = r.rangeShift;
    j["rangeTotalDelta"] = r.rangeTotalDelta;
    if (r.ignoreIfRange) j["ignoreIfRange"] = true;
  }
  if (!r.stallUntilFile.empty()) j["stallUntilFile"] = r.stallUntilFile;
  return j;
}

nlohmann::json repliesJson(const std::vector<StorageReply>& replies) {
  auto a = nlohmann::json::array();
  for (auto& r : replies) a.push_back(replyJson(r));
  return a;
}

std::string hostOf(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  origin = origin.substr(0, origin.find('/'));
  auto at = origin.rfind('@');
  if (at != std::string_view::npos) origin.remove_prefix(at + 1);
  if (!origin.empty() && origin.front() == '[') return std::string(origin.substr(1, origin.find(']') - 1));
  return std::string(origin.substr(0, origin.find(':')));
}

}  // namespace

StorageReply StorageReply::Status(int status) {
  StorageReply r;
  r.status = status;
  return r;
}

StorageReply StorageReply::File(const std::string& path) {
  StorageReply r;
  r.bodyFile = path;
  return r;
}

StorageReply StorageReply::Digest(const std::string& value) {
  StorageReply r;
  // Status stays 200 and there is no body; only the digest header is set.
  r.headers.push_back({"X-Goog-Meta-Hash-Sha256", value});
  return r;
}

StorageReply StorageReply::Redirect(const std::string& location, int status) {
  StorageReply r;
  r.status = status;
  r.headers.push_back({"Location", location});
  return r;
}

Storage::Storage() {
  sample_ = state_ / "syncclient-sample";
  // Mode 0755 so the client can execute the script directly.
  WriteFile(sample_, "#!/bin/sh\nexec cat\n", 0755);
  // Written before the server starts, so control.json exists (with no routes) for the very first
  // request.
  writeControl();

  std::lock_guard<std::mutex> lock(startMutex);
  ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(KIVO_SOURCE_DIR) + "/tests/harness/storage.py", "--state",
               state_.path(), "--certs", certFolder()};
  // Every host the product talks to, so the same certificate serves tests of
  // the error reports and the extension update service as well.
  for (auto origin : {buildsettings::storageOrigin, buildsettings::bugsnagEndpoint,
                      buildsettings::extensionUpdateOrigin}) {
    // Origins without a host are not passed to the server.
    std::string h = hostOf(origin);
    if (!h.empty()) {
      opts.argv.push_back("--host");
      opts.argv.push_back(h);
    }
  }
  opts.captureStderr = false;  // its rare complaints go straight to the test's output
  server_ = std::make_unique<Process>(opts);
  std::string line;
  // Reads one byte at a time so nothing after the first line is taken from the pipe. The loop
  // stops at a line feed, at end of output, or after 60 seconds without a byte.
  while (line.empty() || line.back() != '\n') {
    std::string c = server_->ReadStdout(1, std::chrono::seconds(60));
    if (c.empty()) break;
    line += c;
  }
  // The line must start with "PORT ". For "PORT 41235\n", stoi parses "41235\n" as 41235.
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("storage stand-in did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

Storage::~Storage() { Stop(); }

// Returns early once server_ is gone, so the destructor can run after an explicit Stop.
// Process::Wait kills the server if it has not exited within 10 seconds of its stdin closing.
void Storage::Stop() {
  if (!server_) return;
  server_->CloseStdin();
  server_->Wait(std::chrono::seconds(10));
  server_.reset();
}

std::string Storage::ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Storage::CaFile() const { return certFolder() + "/ca.pem"; }

std::string Storage::Host() { return hostOf(buildsettings::storageOrigin); }

// A nullopt value tells Process and ApplyEnv to remove the variable rather than set it.
std::map<std::string, std::optional<std::string>> Storage::Env() const {
  return {
      {"https_proxy", ProxyUrl()},  {"http_proxy", ProxyUrl()}, {"HTTPS_PROXY", std::nullopt},
      {"HTTP_PROXY", std::nullopt}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt},
      {"SSL_CERT_FILE", CaFile()},
  };
}

void Storage::ApplyEnv() const {
  for (auto& [k, v] : Env()) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

void Storage::SetRoute(const std::string& path, const StorageRoute& route) {
  routes_[path] = route;
  writeControl();
}

void Storage::ClearRoutes() {
  routes_.clear();
  writeControl();
}

// A method with an empty reply list is left out of its route's object.
void Storage::writeControl() const {
  nlohmann::json routes = nlohmann::json::object();
  for (auto& [path, r] : routes_) {
    nlohmann::json j = nlohmann::json::object();
    if (!r.head.empty()) j["HEAD"] = repliesJson(r.head);
    if (!r.get.empty()) j["GET"] = repliesJson(r.get);
    if (!r.post.empty()) j["POST"] = repliesJson(r.post);
    routes[path] = j;
  }
  nlohmann::json control = {{"routes", routes}};
  // Replaced in one step: the server reads the file on every request.
  std::string tmp = state_ / "control.json.tmp";
  WriteFile(tmp, control.dump(2));
  // rename replaces control.json in one step, so the server never reads a half-written file. A
  // failure throws, and routes_ already holds the change.
  if (std::rename(tmp.c_str(), (state_ / "control.json").c_str()) != 0) {
    throw std::runtime_error("cannot write the storage control file");
  }
}

// Each line is one request in tab-separated columns. resize(9) pads short lines with "" and drops
// extra columns. A relative body file is joined to the state folder, and an empty connection
// column gives 0. A missing log gives no requests.
std::vector<StorageRequest> Storage::Requests() const {
  std::vector<StorageRequest> out;
  std::istringstream in(ReadFile(state_ / "requests.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      cols.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    cols.resize(9);
    out.push_back({cols[0], cols[1], cols[2], cols[3].empty() ? "" : state_ / cols[3], cols[4], cols[5],
                   cols[6].empty() ? 0 : std::atoi(cols[6].c_str()), cols[7], cols[8]});
  }
  return out;
}

// Polls up to 200 times at 50 ms, about 10 seconds. Each line of sent.log is one answer's byte
// count. Polling stops once there are at least as many answers as requests, otherwise the last
// total is returned anyway.
long long Storage::BodyBytesSent() const {
  long long total = 0;
  for (int i = 0; i < 200; ++i) {
    const auto answered = Lines(ReadFile(state_ / "sent.log"));
    total = 0;
    for (auto& l : answered) total += std::atoll(l.c_str());
    if (answered.size() >= Requests().size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return total;
}

// Compares the path exactly, with percent-encoding kept, so pass BinaryPath rather than a decoded
// path.
size_t Storage::Count(const std::string& method, const std::string& path) const {
  size_t n = 0;
  for (auto& r : Requests()) n += (r.method == method && r.path == path);
  return n;
}

// For "2.3.1" this gives "/<envString>/2.3.1/binary/<downloadPlatform>/syncclient".
std::string Storage::BinaryPath(const std::string& version) {
  return "/" + std::string(buildsettings::envString) + "/" + escapeSegment(version) + "/binary/" +
         std::string(platform::Target().downloadPlatform) + "/syncclient";
}

std::string Storage::BinaryUrl(const std::string& version) {
  return std::string(buildsettings::storageOrigin) + BinaryPath(version);
}

std::string Storage::ServeBinary(const std::string& version, const std::string& file) {
  // The digest is taken from the file's content at this call; a later change to the file does not
  // update the header.
  std::string digest = Sha256File(file);
  StorageRoute route;
  route.head = {StorageReply::Digest(digest)};
  route.head[0].bodyFile = file;  // HEAD declares the length the GET will send
  route.get = {StorageReply::File(file)};
  SetRoute(BinaryPath(version), route);
  return digest;
}

// ReadFile returns "" for a missing file, so that case yields the digest of empty input. SHA-256
// gives 32 bytes, which become 64 lower-case hex characters.
std::string Sha256File(const std::string& path) {
  std::string content = ReadFile(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), md, &len, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace kivo::testsupport
