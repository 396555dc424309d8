#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/common/filetime.h"
#include "client/common/exit.h"
#include "client/common/path.h"
#include "client/helper/log/log.h"

namespace kivo::log {

std::unique_ptr<LogFile> InitLogger(const std::string& filePath, const std::string& levelName) {
  const std::string folder = path::Dir(filePath);
  if (Error e = MkdirAll(folder, 0700)) {
    ExitWithStderrLine("Cannot create log file in " + folder + ": " + e.Message(), kStatusFatal);
  }

  auto opened = OpenFile(filePath, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (opened.err) ExitWithStderrLine("Cannot create log file " + filePath, kStatusStartupStop);
  auto file = std::make_unique<LogFile>();
  file->fd = std::move(opened.value);
  file->path = filePath;
  SetDestination(file->fd.get());
  SetLevel(ParseLevel(levelName).value_or(Level::Info));

  for (auto& old : getOldLogFiles(folder, 10, 7)) {
    // Untouched for days, the file just opened can be among the oldest; its
    // lines of this run would go nowhere.
    if (old.name == path::Base(filePath)) continue;
    Infof("Deleting old log file " + old.name);
    ::remove(path::Join({folder, old.name}).c_str());
  }
  return file;
}

void CloseLogger(std::unique_ptr<LogFile> file, bool remove) {
  if (!file) return;
  SetDestination(-1);
  file->fd.reset();
  if (remove) ::unlink(file->path.c_str());
}

std::vector<OldLogFile> selectOldLogFiles(std::vector<OldLogFile> entries, size_t keep, int days,
                                          std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto wholeSeconds = [](const OldLogFile& f) { return floor<seconds>(f.modTime.time_since_epoch()).count(); };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const OldLogFile& a, const OldLogFile& b) { return wholeSeconds(a) > wholeSeconds(b); });
  if (entries.size() <= keep) return {};

  // Same clock time, `days` calendar days earlier, in local time.
  std::time_t tt = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  auto cutoff = system_clock::from_time_t(std::mktime(&tm)) + (now - floor<seconds>(now));

  std::vector<OldLogFile> out;
  for (size_t i = keep; i < entries.size(); ++i) {
    if (entries[i].modTime < cutoff) out.push_back(entries[i]);
  }
  return out;
}

std::vector<OldLogFile> getOldLogFiles(const std::string& folder, size_t keep, int days) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  std::vector<OldLogFile> entries;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The clock's own unit: nanoseconds on Linux, microseconds with libc++.
    const timespec ts = ModTime(st);
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    entries.push_back({name, mtime});
  }
  ::closedir(dir);
  return selectOldLogFiles(std::move(entries), keep, days, std::chrono::system_clock::now());
}

}  // namespace kivo::log
