// Starting child processes: the launcher's client, the crash watcher and the
// system profiler all start the same way.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "client/common/error.h"

namespace kivo {

struct SpawnOptions {
  // A path, or with searchPath a name looked up in PATH.
  std::string program;
  bool searchPath = false;
  std::vector<std::string> argv;  // argv[0] included
  // The whole environment; nullptr for this process's own.
  const std::vector<std::string>* env = nullptr;
  // The child's standard input, output and error: one of our descriptors,
  // kInherit for ours as they are, or kNullDevice.
  int in = kInherit;
  int out = kInherit;
  int err = kInherit;

  static constexpr int kInherit = -1;
  static constexpr int kNullDevice = -2;
};

// Starts the program. The child has every signal at its default action and
// none blocked (whatever we ignore, SIGPIPE above all, must not carry over),
// and no descriptor of ours but its standard three, also none that lacks
// close-on-exec. On failure errnum (when given) holds the reason.
Result<pid_t> Spawn(const SpawnOptions& options, int* errnum = nullptr);

}  // namespace kivo
