// A stand-in for the sync client, for tests and benchmarks of the launcher.
// It reads frames from standard input and answers each one with a frame:
//
//   {"command":"argv"}   answers a JSON array of its own arguments
//   {"command":"fds"}    answers a JSON array of its open file descriptors
//   {"command":"signals"} answers whether SIGPIPE is ignored and whether any
//                        signal is blocked: {"sigpipeIgnored":..,"blocked":..}
//   {"command":"empty"}  answers a frame with no payload
//   {"command":"env"}    answers a JSON object of its environment variables
//   anything else        is echoed back byte for byte
//
// SAMPLECLIENT_MODE changes that: "exit" ends at once without reading or
// writing; "half" reads one frame, writes half of a frame and ends; "crash"
// answers SAMPLECLIENT_CRASH_AFTER frames (1 when unset) and then dies of
// SIGSEGV; "crash-mid-frame" does the same but writes half of a frame just
// before it dies.
// SAMPLECLIENT_EOF_FILE, when set, names a file created once standard input
// has ended.
// SAMPLECLIENT_INPUT_FILE, when set, names a file that receives every byte
// read from standard input when the client ends by itself (it appears whole,
// by rename).
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

// Everything read so far, kept only when SAMPLECLIENT_INPUT_FILE is set.
bool recordInput = false;
std::string input;

// Reads exactly n bytes; false at end of input or on a failure.
bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (recordInput) input.append(p, static_cast<size_t>(r));
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string frame(const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string f{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  return f + payload;
}

std::string openFds() {
  nlohmann::json fds = nlohmann::json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "null";
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds.dump();
}

std::string signalState() {
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool blocked = false;
  for (int sig = 1; sig < NSIG; ++sig) blocked = blocked || sigismember(&mask, sig) == 1;
  return nlohmann::json({{"sigpipeIgnored", sa.sa_handler == SIG_IGN}, {"blocked", blocked}}).dump();
}

void noteEnd() {
  if (const char* path = std::getenv("SAMPLECLIENT_EOF_FILE")) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

void writeInputFile() {
  const char* path = std::getenv("SAMPLECLIENT_INPUT_FILE");
  const std::string part = std::string(path) + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool ok = writeAll(fd, input.data(), input.size());
  ::close(fd);
  if (ok) ::rename(part.c_str(), path);
}

// Dies the way a crashing client does, without leaving a core file.
[[noreturn]] void crash() {
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  ::_exit(99);  // not reached
}

}  // namespace

int main(int argc, char** argv) {
  const char* modeEnv = std::getenv("SAMPLECLIENT_MODE");
  const std::string mode = modeEnv ? modeEnv : "echo";
  if (mode == "exit") return 0;
  if (std::getenv("SAMPLECLIENT_INPUT_FILE")) {
    recordInput = true;
    std::atexit(writeInputFile);
  }
  const char* crashEnv = std::getenv("SAMPLECLIENT_CRASH_AFTER");
  const long crashAfter = crashEnv ? std::atol(crashEnv) : 1;
  long answered = 0;

  // One buffer holding a whole frame, reused; the length stays in front so
  // an echo is one write.
  std::vector<char> buf(4096);
  for (;;) {
    char head[4];
    if (!readFull(STDIN_FILENO, head, 4)) break;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    if (buf.size() < size_t{4} + n) buf.resize(size_t{4} + n);
    std::memcpy(buf.data(), head, 4);
    if (!readFull(STDIN_FILENO, buf.data() + 4, n)) return 1;

    if (mode == "half") {
      const std::string half = frame("0123456789").substr(0, 7);
      writeAll(STDOUT_FILENO, half.data(), half.size());
      return 0;
    }
    const std::string payload(buf.data() + 4, n);
    std::string reply;
    if (payload == R"({"command":"argv"})") {
      reply = frame(nlohmann::json(std::vector<std::string>(argv, argv + argc)).dump());
    } else if (payload == R"({"command":"fds"})") {
      reply = frame(openFds());
    } else if (payload == R"({"command":"empty"})") {
      reply = frame("");
    } else if (payload == R"({"command":"signals"})") {
      reply = frame(signalState());
    } else if (payload == R"({"command":"env"})") {
      nlohmann::json env = nlohmann::json::object();
      for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      reply = frame(env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    const bool ok = reply.empty() ? writeAll(STDOUT_FILENO, buf.data(), size_t{4} + n)
                                  : writeAll(STDOUT_FILENO, reply.data(), reply.size());
    if (!ok) return 1;
    if ((mode == "crash" || mode == "crash-mid-frame") && ++answered >= crashAfter) {
      if (mode == "crash-mid-frame") {
        const std::string half = frame("0123456789").substr(0, 7);
        writeAll(STDOUT_FILENO, half.data(), half.size());
      }
      crash();
    }
  }
  noteEnd();
  return 0;
}
