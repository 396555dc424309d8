// A local stand-in for the bucket that serves client binaries
// (tests/harness/storage.py), reached through the product's ordinary path:
// the production storage address, https_proxy pointing at the stand-in (an
// HTTP proxy that terminates the CONNECT tunnel itself with TLS) and
// SSL_CERT_FILE naming a throwaway CA that signed its certificate.
//
//   kivo::testsupport::Storage storage;
//   std::string digest = storage.ServeBinary("2.3.1", storage.SampleBinary());
//   // child processes: merge storage.Env() into ProcessOptions::env
//   // in-process calls: storage.ApplyEnv()
//   ... storage.Count("GET", Storage::BinaryPath("2.3.1")) ...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace kivo::testsupport {

// One answer of the storage.
struct StorageReply {
  int status = 200;
  // Sent in this order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> bodyFile;  // the body is this file's content...
  std::string body;                     // ...or this text
  // Declared length instead of the body's; when larger the connection is
  // closed after the body (a truncated download). A HEAD reply with neither
  // a body nor this declares no length.
  std::optional<long long> contentLength;
  double stallBeforeHeaders = 0;  // seconds of silence before anything is sent
  long long stallAfterBytes = -1;  // with stallSeconds: pause mid-body
  double stallSeconds = 0;
  bool undeclaredLength = false;  // no Content-Length: the body ends with the connection
  long long trickleBytes = 0;  // with trickleSeconds: the body in small pieces
  double trickleSeconds = 0;
  bool drop = false;  // close the connection without an answer
  // Close the connection after this many bytes of the body (the declared
  // length stays): a connection that breaks mid-download.
  long long cutAfterBytes = -1;
  // Honour a single "Range: bytes=N-" (206 with the rest and its
  // Content-Range) unless an If-Range names another validator than this
  // reply's ETag or Last-Modified header (then 200 with the whole body).
  bool ranges = false;
  long long rangeShift = 0;       // with ranges: answer from N+rangeShift instead
  long long rangeTotalDelta = 0;  // with ranges: announce a total this much off
  bool ignoreIfRange = false;     // with ranges: answer the range whatever If-Range says
  // With stallAfterBytes: the pause lasts until this file exists (at most a
  // minute) instead of stallSeconds.
  std::string stallUntilFile;

  static StorageReply Status(int status);
  static StorageReply File(const std::string& path);
  // 200 with the digest header once (any value, used as given).
  static StorageReply Digest(const std::string& value);
  static StorageReply Redirect(const std::string& location, int status = 302);
};

// What the storage answers on one path. Each list holds one reply per request
// of that method (the first request gets the first element); the last element
// repeats. An empty list answers 404.
struct StorageRoute {
  std::vector<StorageReply> head;
  std::vector<StorageReply> get;
  std::vector<StorageReply> post;
};

struct StorageRequest {
  std::string method;
  std::string path;      // as requested, percent-encoding kept
  std::string host;      // the host the client asked for
  std::string bodyFile;  // POST only: file holding the request body
  std::string userAgent;
  // As the proxy saw it (on the tunnel's CONNECT for https), "" for none.
  std::string proxyAuthorization;
  // The storage's number of the client connection the request came on: two
  // requests with the same number shared one connection.
  int connection = 0;
  std::string range;    // the Range header, "" for none
  std::string ifRange;  // the If-Range header, "" for none
};

class Storage {
 public:
  // Starts the server (certificates are made once per test process). Throws
  // std::runtime_error when it cannot start.
  Storage();
  ~Storage();  // stops the server
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string ProxyUrl() const;
  // The CA that signed the storage's certificate.
  std::string CaFile() const;
  // The host of the storage address compiled into the product.
  static std::string Host();

  // For child processes: https_proxy and http_proxy set to ProxyUrl(),
  // SSL_CERT_FILE set to CaFile(), and the upper-case proxy variables and
  // both no_proxy variables removed (nullopt), so an environment the tests
  // run in cannot steer the child elsewhere.
  std::map<std::string, std::optional<std::string>> Env() const;
  // The same, applied to this process's environment (for calls in-process).
  void ApplyEnv() const;

  // Replaces the route of one request path (e.g. BinaryPath("2.3.1")).
  void SetRoute(const std::string& path, const StorageRoute& route);
  void ClearRoutes();

  // Every request so far, in arrival order. A request is recorded before it
  // is answered, so a client that got its answer finds its request here.
  std::vector<StorageRequest> Requests() const;
  size_t Count(const std::string& method, const std::string& path) const;
  // Body bytes the storage has written in all its answers, once every
  // request so far is answered (it waits up to ten seconds for that).
  long long BodyBytesSent() const;

  // Ends the server now; later connections to its port are refused.
  void Stop();

  // The request path of a client binary: /<envString>/<version, one
  // percent-encoded path segment>/binary/<download platform>/syncclient.
  static std::string BinaryPath(const std::string& version);
  // The full address: storage origin + BinaryPath(version).
  static std::string BinaryUrl(const std::string& version);

  // Serves `file` as the client binary of `version`: HEAD answers 200 with
  // its SHA-256 in the digest header, GET answers 200 with its bytes.
  // Returns the digest (lower-case hexadecimal).
  std::string ServeBinary(const std::string& version, const std::string& file);

  // An executable client stand-in placed by the fixture: a shell script that
  // copies its standard input to its standard output (it echoes every frame).
  std::string SampleBinary() const { return sample_; }

  // A folder owned by this storage for test files (bodies and the like).
  std::string Folder() const { return state_.path(); }

 private:
  void writeControl() const;

  TempDir state_;
  std::unique_ptr<Process> server_;
  int port_ = 0;
  std::string sample_;
  std::map<std::string, StorageRoute> routes_;
};

// SHA-256 of a file as lower-case hexadecimal text.
std::string Sha256File(const std::string& path);

}  // namespace kivo::testsupport
