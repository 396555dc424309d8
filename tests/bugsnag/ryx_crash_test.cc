// A crash of the built launcher while it waits for the browser's first
// message: its crash watcher (a second RYX) writes the crash report to the
// launcher's standard error, and the launcher still dies by its signal.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/buildsettings/buildsettings.h"
#include "client/env/env.h"
#include "tests/support/support.h"

namespace kivo {
namespace {

using testing::HasSubstr;
using testsupport::TempDir;

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

struct CrashCase {
  int sig;
  std::string firstLine;
};

TEST(RyxCrash, TheWatcherWritesTheReportAndTheLauncherDiesByItsSignal) {
  auto ids = env::LookupEnvConfig(buildsettings::envString);
  ASSERT_TRUE(ids.has_value()) << "build with a known envString";
  const std::vector<CrashCase> cases = {
      {SIGSEGV, "fatal error: unexpected signal SIGSEGV (segmentation violation)"},
      {SIGABRT, "fatal error: unexpected signal SIGABRT (abort)"},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.firstLine);
    TempDir root, emptyBin;
    testsupport::FakeHome home(root.path());
    testsupport::ProcessOptions opts;
    opts.argv = {KIVO_RYX_PATH, "chrome-extension://" + ids->AllowedExtensionId + "/"};
    for (auto& [k, v] : home.Env()) opts.env[k] = v;
    opts.env["PATH"] = emptyBin.path() + ":/usr/bin:/bin";
    testsupport::Process ryx(opts);

    // Bootstrap is done (watcher started, log file open) once the summary
    // line is in the log; then the launcher waits for the first frame.
    const std::string logFile = home.home() + "/" + ids->cacheFolderName + "/logs/bootstrap.log";
    bool ready = false;
    for (int i = 0; i < 1200 && !ready; ++i) {
      ready = testsupport::ReadFile(logFile).find("Initialized env") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready);
    ::kill(ryx.pid(), c.sig);
    EXPECT_EQ(ryx.Wait(std::chrono::seconds(60)), 128 + c.sig);
    const std::string err = ryx.err();

    // The launcher's own lines came through the watcher...
    EXPECT_THAT(err, HasSubstr("Could not detect proxy from local system configuration: "));
    // ...and the report, once, with frames of the launcher itself.
    EXPECT_EQ(count(err, c.firstLine), 1u) << err;
    ASSERT_THAT(err, HasSubstr("\n" + c.firstLine));
    const std::string report = err.substr(err.find(c.firstLine));
    EXPECT_THAT(report, HasSubstr("\nstack:\n\t"));
    EXPECT_THAT(report, HasSubstr("\t" + std::string(KIVO_RYX_PATH) + "+0x"));
    // Nothing of this went to the browser, and the watcher left the log file
    // alone.
    EXPECT_EQ(ryx.out(), "");
    const std::string log = testsupport::ReadFile(logFile);
    EXPECT_EQ(count(log, "Initialized env"), 1u) << log;
    EXPECT_THAT(log, testing::Not(HasSubstr("fatal error")));
  }
}

}  // namespace
}  // namespace kivo
