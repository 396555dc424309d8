/*
 * Starts a child through posix_spawn or posix_spawnp after setting up its standard descriptors,
 * its signal state and the closing of other descriptors. Actions and Attr own the spawn
 * structures, so every return path destroys them, and setStandard maps each SpawnOptions stream to
 * a file action. Arguments and environment are copied into writable strings because the spawn
 * calls take char* arrays ending in a null pointer.
 */
#include "client/common/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace kivo {

namespace {

class Actions {
 public:
  Actions() { ::posix_spawn_file_actions_init(&fa_); }
  ~Actions() { ::posix_spawn_file_actions_destroy(&fa_); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attr {
 public:
  Attr() { ::posix_spawnattr_init(&attr_); }
  ~Attr() { ::posix_spawnattr_destroy(&attr_); }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Returns 0 or an error number, as the posix_spawn calls do; /dev/null is opened read-only for
// standard input and write-only for output and error.
int setStandard(posix_spawn_file_actions_t* fa, int from, int to) {
  if (from == SpawnOptions::kNullDevice) {
    return ::posix_spawn_file_actions_addopen(fa, to, "/dev/null", to == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  if (from == SpawnOptions::kInherit) {
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    // Closed with the rest unless named.
    return ::posix_spawn_file_actions_addinherit_np(fa, to);
#else
    // Without the close-by-default flag, an inherited standard descriptor stays in place on its
    // own, so no action is added.
    return 0;
#endif
  }
  return ::posix_spawn_file_actions_adddup2(fa, from, to);
}

}  // namespace

Result<pid_t> Spawn(const SpawnOptions& o, int* errnum) {
  // The posix_spawn functions return their error number rather than setting errno, so rc is what
  // gets reported and stored in errnum.
  auto fail = [&](const std::string& what, int rc) -> Result<pid_t> {
    if (errnum != nullptr) *errnum = rc;
    return {-1, Error::FromErrno(what, rc)};
  };
  Actions actions;
  int rc = setStandard(actions.get(), o.in, STDIN_FILENO);
  if (rc == 0) rc = setStandard(actions.get(), o.out, STDOUT_FILENO);
  if (rc == 0) rc = setStandard(actions.get(), o.err, STDERR_FILENO);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  // macOS: every descriptor without a file action above is closed.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  // Our own descriptors are close-on-exec; this also keeps out any that the
  // process inherited without that flag.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#endif
  if (rc != 0) return fail("posix_spawn_file_actions", rc);

  Attr attr;
  sigset_t all, none;
  // A full set for the default actions resets every signal, and an empty mask leaves none blocked.
  sigfillset(&all);
  sigemptyset(&none);
  rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return fail("posix_spawnattr", rc);

  // The copies supply non-const char* pointers and live as locals until the spawn call returns.
  std::vector<std::string> args = o.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (o.env != nullptr) {
    envCopy = *o.env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // When no environment is given, the child receives this process's current environ.
  char** env = o.env != nullptr ? envp.data() : environ;

  pid_t pid = -1;
  rc = o.searchPath ? ::posix_spawnp(&pid, o.program.c_str(), actions.get(), attr.get(), argv.data(), env)
                    : ::posix_spawn(&pid, o.program.c_str(), actions.get(), attr.get(), argv.data(), env);
  // The error reads "fork/exec <program>: " followed by the reason for rc.
  if (rc != 0) return fail("fork/exec " + o.program, rc);
  return {pid, Error()};
}

}  // namespace kivo
