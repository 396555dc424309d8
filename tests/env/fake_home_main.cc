// Test main for tests that let the product find the home folder the way it
// does in real runs (getpwuid): the binary runs itself again under
// libnss-wrapper with a fresh temporary home, so nothing touches the real
// user's home. The tests find that home in KIVO_TEST_HOME.
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/support.h"

int main(int argc, char** argv) {
  if (std::getenv("KIVO_TEST_HOME") != nullptr) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }

  kivo::testsupport::TempDir root;
  kivo::testsupport::FakeHome home(root.path());
  std::map<std::string, std::string> vars = home.Env();
  vars["KIVO_TEST_HOME"] = home.home();

  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    for (auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
