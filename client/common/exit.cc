/*
 * Writes whole lines to standard error and ends the process through _exit, which skips all
 * cleanup.
 */
#include "client/common/exit.h"

#include <string>
#include <unistd.h>

#include "client/common/fd.h"

namespace kivo {

void ExitProcess(int status) { ::_exit(status); }

void StderrLine(std::string_view text) {
  // Text and line end are joined first so that one WriteAll call sends both.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  (void)WriteAll(STDERR_FILENO, line.data(), line.size());
}

void ExitWithStderrLine(std::string_view text, int status) {
  StderrLine(text);
  ExitProcess(status);
}

}  // namespace kivo
