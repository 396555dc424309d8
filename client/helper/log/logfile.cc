#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "client/common/filetime.h"
#include "client/common/exit.h"
#include "client/common/path.h"
#include "client/helper/log/log.h"

namespace kivo::log {

namespace {

// The log folder, opened without following a link: retention deletes
// relative to this descriptor, so it can never reach another program's
// folder. A link (or anything else but a folder) in its place is replaced
// by a folder of our own; the second value says so.
std::pair<UniqueFd, bool> openLogFolder(const std::string& folder) {
  if (Error e = MkdirAll(folder, 0700)) {
    ExitWithStderrLine("Cannot create log file in " + folder + ": " + e.Message(), kStatusFatal);
  }
  bool replaced = false;
  auto opened = OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (opened.err) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(folder.c_str()) == 0 &&
        ::mkdir(folder.c_str(), 0700) == 0) {
      replaced = true;
      opened = OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    }
  }
  if (opened.err) {
    ExitWithStderrLine("Cannot create log file in " + folder + ": " + opened.err.Message(), kStatusFatal);
  }
  return {std::move(opened.value), replaced};
}

// The log file, appended to: opened non-blocking and without following a
// link, so a FIFO put there cannot hold the launch and a link cannot lead
// its lines elsewhere. A link, FIFO, socket or device in its place is
// replaced by a new regular file (the second value says so); a folder there
// is a failure.
std::pair<UniqueFd, bool> openLogFile(int dirFd, const std::string& name) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dirFd, name.c_str(), kFlags, 0600);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return {UniqueFd(fd), false};
  if (fd >= 0) ::close(fd);
  if (fd < 0 && errno != ELOOP && errno != ENXIO && errno != EOPNOTSUPP) return {UniqueFd(), false};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
      ::unlinkat(dirFd, name.c_str(), 0) != 0) {
    return {UniqueFd(), false};
  }
  fd = ::openat(dirFd, name.c_str(), kFlags | O_EXCL, 0600);
  return {UniqueFd(fd), fd >= 0};
}

std::vector<OldLogFile> oldLogFilesAt(int dirFd, size_t keep, int days) {
  int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return {};
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return {};
  }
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

}  // namespace

std::unique_ptr<LogFile> InitLogger(const std::string& filePath, const std::string& levelName) {
  const std::string folder = path::Dir(filePath);
  auto [dir, folderReplaced] = openLogFolder(folder);
  auto [fd, fileReplaced] = openLogFile(dir.get(), path::Base(filePath));
  if (!fd.valid()) ExitWithStderrLine("Cannot create log file " + filePath, kStatusStartupStop);
  // Lines are whole single writes; a regular file never blocks anyway.
  ::fcntl(fd.get(), F_SETFL, O_APPEND);
  auto file = std::make_unique<LogFile>();
  file->fd = std::move(fd);
  file->path = filePath;
  SetDestination(file->fd.get());
  SetLevel(ParseLevel(levelName).value_or(Level::Info));
  if (folderReplaced) Warnf("Removing " + folder + ": not a folder");
  if (fileReplaced) Warnf("Removing " + filePath + ": not a regular file");

  for (auto& old : oldLogFilesAt(dir.get(), 10, 7)) {
    // Untouched for days, the file just opened can be among the oldest; its
    // lines of this run would go nowhere.
    if (old.name == path::Base(filePath)) continue;
    Infof("Deleting old log file " + old.name);
    // An empty folder goes too, as remove() would take it.
    if (::unlinkat(dir.get(), old.name.c_str(), 0) != 0) ::unlinkat(dir.get(), old.name.c_str(), AT_REMOVEDIR);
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
  auto opened = OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (opened.err) return {};
  return oldLogFilesAt(opened.value.get(), keep, days);
}

}  // namespace kivo::log
