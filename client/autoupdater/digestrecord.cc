#include "client/autoupdater/digestrecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/autoupdater/local.h"
#include "client/common/fd.h"
#include "client/common/filetime.h"
#include "client/common/path.h"
#include "client/helper/log/log.h"

namespace kivo::autoupdater {

namespace {

constexpr size_t kDigestLength = 64;
// Far more than a record needs; anything longer is not one of ours.
constexpr off_t kMaxRecordSize = 512;

// Only the owner may write there, or the record vouches for nothing.
bool isOwnPrivateFolder(const std::string& folder) {
  struct stat st;
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string time(const timespec& t) {
  std::string ns = std::to_string(t.tv_nsec);
  return std::to_string(t.tv_sec) + "." + std::string(9 - std::min<size_t>(9, ns.size()), '0') + ns;
}

// Everything of a record before the digest. A record is exactly this, the
// digest and a line end: comparing texts is the whole parse.
std::string recordHead(const FileStamp& s) {
  return "sha256-record 1 dev " + std::to_string(s.device) + " ino " + std::to_string(s.inode) + " size " +
         std::to_string(s.size) + " mtime " + time(s.modified) + " ctime " + time(s.changed) + " sha256 ";
}

bool isDigest(std::string_view s) {
  if (s.size() != kDigestLength) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

FileStamp FileStamp::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, ModTime(st), ChangeTime(st)};
}

std::string digestRecordPath(const std::string& binaryPath) { return binaryPath + ".sha256"; }

std::string readDigestRecord(const std::string& binaryPath, const FileStamp& binary) {
  if (!isOwnPrivateFolder(path::Dir(binaryPath))) return "";
  auto opened = OpenFile(digestRecordPath(binaryPath), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (opened.err) return "";
  struct stat st;
  if (::fstat(opened.value.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > kMaxRecordSize) {
    return "";
  }
  char buf[kMaxRecordSize + 1];
  size_t len = 0;
  for (;;) {
    ssize_t n = ::read(opened.value.get(), buf + len, sizeof(buf) - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0 || (len += static_cast<size_t>(n)) == sizeof(buf)) break;
  }
  std::string_view text(buf, len);
  const std::string head = recordHead(binary);
  if (text.size() != head.size() + kDigestLength + 1 || text.substr(0, head.size()) != head || text.back() != '\n') {
    return "";
  }
  std::string_view digest = text.substr(head.size(), kDigestLength);
  return isDigest(digest) ? std::string(digest) : "";
}

void writeDigestRecord(const std::string& binaryPath, const FileStamp& binary, const std::string& digest) {
  if (!isDigest(digest) || !isOwnPrivateFolder(path::Dir(binaryPath))) return;
  const std::string record = recordHead(binary) + digest + "\n";
  // Named like a temporary download, so the sweep of those removes it too if
  // this process dies before the rename.
  const std::string temp = getBinaryDownloadPath(binaryPath);
  Error err;
  {
    auto opened = OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    err = opened.err ? opened.err : WriteAll(opened.value.get(), record.data(), record.size());
  }
  if (!err && ::rename(temp.c_str(), digestRecordPath(binaryPath).c_str()) != 0) {
    err = Error::FromErrno("rename " + temp, errno);
  }
  if (err) {
    ::unlink(temp.c_str());
    log::WithError(err).Warnf("Cannot record the digest of " + binaryPath);
  }
}

void removeDigestRecord(const std::string& binaryPath) {
  const std::string record = digestRecordPath(binaryPath);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    log::WithError(Error::FromErrno("unlink " + record, errno)).Warnf("Cannot remove " + record);
  }
}

}  // namespace kivo::autoupdater
