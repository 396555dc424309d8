// Test aids that run real things: temporary folders, a fake home folder for
// getpwuid through libnss-wrapper, and child processes with real pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/common/fd.h"

namespace kivo::testsupport {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A user database in which the current uid has `home` as its home folder.
// Env() gives the variables that make a child process see it.
class FakeHome {
 public:
  explicit FakeHome(const std::string& root);  // home is <root>/home
  const std::string& home() const { return home_; }
  std::map<std::string, std::string> Env() const;

 private:
  std::string home_, passwd_, group_;
};

// n as the 4 little-endian bytes of a frame's length.
std::string Le32(uint32_t n);

// The 4-byte little-endian length and the payload.
std::string Frame(const std::string& payload);

// A pipe (both ends close-on-exec); throws std::runtime_error when none can
// be made, which fails the test.
Pipe TestPipe();

// Splits a byte stream into frame payloads; a trailing partial frame is
// returned in `rest`.
std::vector<std::string> Unframe(const std::string& bytes, std::string* rest = nullptr);

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program
  std::string program;            // defaults to argv[0]
  // Added to (or replacing in) the inherited environment; a nullopt value
  // removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  bool pipeStdin = true;
  bool captureStderr = true;
};

// A child with pipes on stdin, stdout and stderr.
class Process {
 public:
  explicit Process(const ProcessOptions& opts);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Write(const std::string& bytes);
  void CloseStdin();
  // Reads stdout until n bytes arrived, end of input or the time limit.
  std::string ReadStdout(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the exit (killing the child after the limit); returns the exit
  // status, or 128 + signal. Collects what remains on stdout and stderr.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void drain(bool block, std::chrono::steady_clock::time_point until);
  pid_t pid_ = -1;
  int status_ = -1;
  UniqueFd in_, outFd_, errFd_;
  std::string out_, err_;
  size_t outRead_ = 0;
};

// Runs argv with stdin bytes, waits, returns the status; out and err filled.
struct RunResult {
  int status;
  std::string out, err;
};
RunResult Run(const ProcessOptions& opts, const std::string& stdinBytes = "",
              std::chrono::milliseconds limit = std::chrono::seconds(60));

std::string ReadFile(const std::string& path);
// The lines of text, without their line feeds; a last line without one counts.
std::vector<std::string> Lines(const std::string& text);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);

}  // namespace kivo::testsupport
