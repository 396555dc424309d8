/*
 * Helpers for tests that run real processes: a temporary folder that removes itself, a fake user
 * database for libnss_wrapper, 4-byte little-endian framing, and a forked child with pipes on its
 * standard streams. Process sets stdout and stderr non-blocking and collects them into out_ and
 * err_ through drain, which both ReadStdout and Wait call. ReadStdout hands out bytes from the
 * cursor outRead_, while out() still returns everything received. Wait reaps the child once and
 * keeps the status, so later Wait calls and the destructor leave the pid alone.
 */
#include "tests/support/support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kivo::testsupport {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place. The process aborts on failure because no test can run
// without the folder.
TempDir::TempDir() {
  char tmpl[] = "/tmp/kivotest.XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (!p) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders made by tests removable again.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

FakeHome::FakeHome(const std::string& root) {
  home_ = root + "/home";
  fs::create_directories(home_);
  passwd_ = root + "/passwd";
  group_ = root + "/group";
  // The single passwd entry maps the real uid and gid to <root>/home.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  WriteFile(passwd_, "kivo:x:" + std::to_string(uid) + ":" + std::to_string(gid) + ":Kivo Test:" + home_ +
                         ":/bin/sh\n");
  WriteFile(group_, "kivo:x:" + std::to_string(gid) + ":\n");
}

// HOME names a folder that does not exist, so the home folder can be found only through the user
// database.
std::map<std::string, std::string> FakeHome::Env() const {
  return {{"LD_PRELOAD", "libnss_wrapper.so"},
          {"NSS_WRAPPER_PASSWD", passwd_},
          {"NSS_WRAPPER_GROUP", group_},
          {"HOME", "/nonexistent-home-must-not-be-used"}};
}

// Le32(5) gives the bytes 05 00 00 00.
std::string Le32(uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

std::string Frame(const std::string& payload) { return Le32(static_cast<uint32_t>(payload.size())) + payload; }

Pipe TestPipe() {
  auto p = MakePipe();
  if (p.err) throw std::runtime_error("pipe: " + p.err.Message());
  return std::move(p.value);
}

// Each pass needs 4 header bytes plus the full payload. An incomplete frame ends the loop, and
// rest starts at its header. For example, Frame("ab") followed by 03 00 gives {"ab"}, with rest
// set to 03 00.
std::vector<std::string> Unframe(const std::string& bytes, std::string* rest) {
  std::vector<std::string> out;
  size_t i = 0;
  while (bytes.size() - i >= 4) {
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    if (bytes.size() - i - 4 < n) break;
    out.push_back(bytes.substr(i + 4, n));
    i += 4 + n;
  }
  if (rest) *rest = bytes.substr(i);
  return out;
}

Process::Process(const ProcessOptions& opts) {
  auto inPipe = MakePipe();
  auto outPipe = MakePipe();
  auto errPipe = MakePipe();
  if (inPipe.err || outPipe.err || errPipe.err) std::abort();

  // The environment and argv are built before fork, so the child only needs dup2, open, chdir,
  // execve and _exit. The inherited variables are merged with opts.env, where nullopt erases.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // With an empty program, argv.at(0) throws when argv is empty.
  std::string program = opts.program.empty() ? opts.argv.at(0) : opts.program;

  pid_ = ::fork();
  if (pid_ == 0) {
    if (opts.pipeStdin) {
      ::dup2(inPipe.value.read.get(), 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(outPipe.value.write.get(), 1);
    // When captureStderr is false, the child writes straight to the test's own stderr.
    if (opts.captureStderr) ::dup2(errPipe.value.write.get(), 2);
    // A failed chdir exits with 127, the same as a failed exec, which Wait reports.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  in_ = std::move(inPipe.value.write);
  outFd_ = std::move(outPipe.value.read);
  errFd_ = std::move(errPipe.value.read);
  ::fcntl(outFd_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errFd_.get(), F_SETFL, O_NONBLOCK);
  // Without pipeStdin the write end is dropped, so Write returns false.
  if (!opts.pipeStdin) in_.reset();
}

Process::~Process() {
  // Kills the child only if Wait has not already reaped it.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// SIGPIPE is ignored so that writing to a child that has exited fails instead of killing the test
// process. Returns true when WriteAll reports no error.
bool Process::Write(const std::string& bytes) {
  if (!in_.valid()) return false;
  ::signal(SIGPIPE, SIG_IGN);
  return !WriteAll(in_.get(), bytes.data(), bytes.size());
}

void Process::CloseStdin() { in_.reset(); }

// Polls both streams, waiting only when block is set, and reads up to 64 KiB from each ready one.
// A read of 0 resets that descriptor; ReadStdout and Wait treat that as end of output, and later
// polls skip it.
void Process::drain(bool block, std::chrono::steady_clock::time_point until) {
  for (;;) {
    pollfd fds[2] = {{outFd_.get(), POLLIN, 0}, {errFd_.get(), POLLIN, 0}};
    int timeout = 0;
    if (block) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int n = ::poll(fds, 2, timeout);
    if (n <= 0) return;
    bool progressed = false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
        progressed = true;
      } else if (r == 0) {
        (i == 0 ? outFd_ : errFd_).reset();
      }
    }
    if (!block || !progressed) {
      if (!outFd_.valid() && !errFd_.valid()) return;
      if (!block) return;
    }
    return;
  }
}

// Returns at once if n bytes are already past the cursor. It returns fewer bytes on end of output
// or at the time limit.
std::string Process::ReadStdout(size_t n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (out_.size() - outRead_ < n && outFd_.valid() && std::chrono::steady_clock::now() < until) {
    drain(true, until);
  }
  size_t take = std::min(n, out_.size() - outRead_);
  std::string r = out_.substr(outRead_, take);
  outRead_ += take;
  return r;
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    // Checks the exit without blocking and drains for 20 ms at a time, so a child stuck on a full
    // stdout or stderr pipe can keep going.
    drain(true, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
  // An exit code, or 128 plus the signal, so SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Whatever the child (and anything that inherited its pipes) left.
  auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((outFd_.valid() || errFd_.valid()) && std::chrono::steady_clock::now() < drainUntil) {
    drain(true, drainUntil);
  }
  return status_;
}

// Stdin is written from a separate thread so Wait can run even if the child never reads. Once the
// child is dead, a pending write fails because SIGPIPE is ignored, so the join returns.
RunResult Run(const ProcessOptions& opts, const std::string& stdinBytes, std::chrono::milliseconds limit) {
  Process p(opts);
  if (opts.pipeStdin) {
    // Write from a thread so a child that does not read cannot block us.
    std::thread writer([&] {
      p.Write(stdinBytes);
      p.CloseStdin();
    });
    int st = p.Wait(limit);
    writer.join();
    return {st, p.out(), p.err()};
  }
  int st = p.Wait(limit);
  return {st, p.out(), p.err()};
}

// "a\nb" gives {"a", "b"}, "a\n" gives {"a"}, "\n\n" gives {"", ""}, and "" gives {}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// An unreadable or missing file gives "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

}  // namespace kivo::testsupport
