#include <csignal>

#include "client/autoupdater/autoupdater.h"
#include "client/platform/platform.h"

int main(int argc, char** argv) {
  kivo::platform::SetArguments(argc, argv);
  // A write to a pipe whose reader is gone must be an ordinary failure, not
  // the end of the launcher.
  ::signal(SIGPIPE, SIG_IGN);
  kivo::autoupdater::processInit();
  kivo::autoupdater::Main();
  return 0;
}
