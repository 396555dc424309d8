#include "client/autoupdater/local.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "client/autoupdater/cacheentry.h"
#include "client/autoupdater/digestrecord.h"
#include "client/autoupdater/remote.h"
#include "client/common/fd.h"
#include "client/common/path.h"
#include "client/common/quote.h"
#include "client/helper/digest/digest.h"
#include "client/helper/httpclient/httpclient.h"
#include "client/helper/log/log.h"

namespace kivo::autoupdater {

using exitcodes::Code;

namespace {

// Only this many leading digest characters name the cached file.
constexpr size_t kHashPrefixLength = 10;
// A live download writes at least every 30 s (the stall limit), so a
// temporary file untouched this long belongs to a launcher that died.
constexpr std::chrono::minutes kStaleDownloadAge{5};
// What an attempt cut short must have brought to be continued at once.
constexpr long long kContinueAfter = 1024 * 1024;


HashResult hashFile(const std::string& path, FileStamp* stamp);
// Whether the file at binaryPath has the remote digest, from its record when
// the file is unchanged since it was verified, else by hashing it (and then
// recording it). A verified binary is made runnable.
bool acceptIfVerified(const std::string& binaryPath, const std::string& remoteHash);

std::chrono::milliseconds retryPause(const DownloadPolicy& policy) {
  if (policy.pauseMax <= policy.pauseMin) return policy.pauseMin;
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::milliseconds::rep> pick(policy.pauseMin.count(),
                                                                     policy.pauseMax.count());
  std::lock_guard<std::mutex> lock(mu);
  return std::chrono::milliseconds(pick(gen));
}

// The temporary download being written, for the termination handler: the
// browser ends a host whose extension went away with SIGTERM, which would
// otherwise leave a partial download behind for good. One download at a
// time owns it (the launcher makes only one); further ones running meanwhile
// in the same process clean up after themselves only on return.
char pendingTemp[PATH_MAX];
enum PendingTemp : int { kFree, kFilling, kSet };
std::atomic<int> pendingTempState{kFree};
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

void removeTempAndDie(int sig) {
  if (pendingTempState.load() == kSet) ::unlink(pendingTemp);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Removes the temporary downloads on every way out of downloadTempBinary,
// also when the process is asked to end meanwhile. Signals that were
// ignored or handled by someone else are left as they are.
class RemoveOnExit {
 public:
  RemoveOnExit() {
    int expected = kFree;
    if (!pendingTempState.compare_exchange_strong(expected, kFilling)) return;
    owner_ = true;
    pendingTemp[0] = '\0';
    struct sigaction sa {};
    sa.sa_handler = removeTempAndDie;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kEndSignals); ++i) {
      struct sigaction old {};
      if (::sigaction(kEndSignals[i], nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
          (old.sa_flags & SA_SIGINFO) != 0) {
        continue;
      }
      if (::sigaction(kEndSignals[i], &sa, nullptr) == 0) installed_[i] = true;
    }
  }
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!owner_) return;
    // The default actions are back before the next download may take over,
    // so that one finds them and installs its handler.
    for (size_t i = 0; i < std::size(kEndSignals); ++i) {
      if (installed_[i]) ::signal(kEndSignals[i], SIG_DFL);
    }
    pendingTempState.store(kFree);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

  // Called before the file at path is created: the handler never misses a
  // file, at worst it unlinks a name that is not there yet.
  void Track(const std::string& path) {
    path_ = path;
    if (!owner_) return;
    pendingTempState.store(kFilling);
    if (path.size() < sizeof(pendingTemp)) {
      path.copy(pendingTemp, path.size());
      pendingTemp[path.size()] = '\0';
      pendingTempState.store(kSet);
    }
  }

 private:
  std::string path_;
  bool owner_ = false;
  bool installed_[std::size(kEndSignals)] = {};
};

}  // namespace

CheckBinaryResult checkBinary(const std::string& expectedVersion, const std::string& cacheFolderPath,
                              const DownloadPolicy& policy) {
  // The storage's connection served the digest request and the download;
  // nothing else goes there while the client runs.
  struct CloseConnections {
    ~CloseConnections() { httpclient::CloseIdleConnections(); }
  } closeConnections;
  FolderResult folder = getBinaryFolderPath(expectedVersion, cacheFolderPath);
  if (folder.code != Code::Ok) return {"", folder.code};

  // libsodium starts while the digest request is on its way.
  if (!buildSigningKeys().empty()) signature::Prepare();
  std::string url = getBinaryUrl(expectedVersion);
  // Asked on every run, also with a matching binary in the cache: without
  // the storage's word no client is started.
  HashResult remote = getRemoteHash(url);
  if (remote.code != Code::Ok) return {"", remote.code};
  // Before the digest names a file or is compared with anything.
  if (Code code = checkSignature(url, expectedVersion, remote, buildSigningKeys()); code != Code::Ok) {
    return {"", code};
  }
  if (remote.hash.size() < kHashPrefixLength) {
    log::Errorf("Hash header too short on " + url + ": " + Quote(remote.hash));
    return {"", Code::MissingBinaryHash};
  }

  // The digest names a file: a "/" (or a NUL) in the part that is used would
  // lead the download out of the version folder. No SHA-256 text has one.
  if (remote.hash.find_first_of(std::string("/\0", 2)) < kHashPrefixLength) {
    log::Errorf("Hash header unusable on " + url + ": " + Quote(remote.hash));
    return {"", Code::MissingBinaryHash};
  }

  std::string binaryPath =
      path::Join({folder.path, "syncclient-" + remote.hash.substr(0, kHashPrefixLength) + binaryNameSuffix});
  // A folder, FIFO or link there would fail every run without a repair.
  removeUnlessRegularFile(binaryPath);
  // What a killed launcher left beside the binary goes on the next start
  // of this version, also one that downloads nothing.
  removeStaleDownloads(binaryPath, kStaleDownloadAge);
  if (acceptIfVerified(binaryPath, remote.hash)) return {binaryPath, Code::Ok};

  if (Code code = downloadTempBinary(url, remote.hash, binaryPath, policy, remote.size); code != Code::Ok) {
    return {"", code};
  }

  if (acceptIfVerified(binaryPath, remote.hash)) return {binaryPath, Code::Ok};
  return {"", Code::BinaryHashDoesNotMatch};
}

FolderResult getBinaryFolderPath(const std::string& expectedVersion, const std::string& cacheFolderPath) {
  std::string folder = path::Join({cacheFolderPath, "binary", expectedVersion});
  if (Error err = MkdirAll(folder, 0700)) {
    log::WithError(err).Errorf("Cannot create folder " + folder);
    return {"", Code::CannotOpenBinaryForWriting};
  }
  return {folder, Code::Ok};
}

HashResult getLocalHash(const std::string& path) { return hashFile(path, nullptr); }

namespace {

HashResult hashFile(const std::string& path, FileStamp* stamp) {
  // Non-blocking and then only a regular file: a FIFO put there must not
  // hold the launcher.
  auto file = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (file.err.Errno() == ENOENT) return {"", Code::BinaryNotAvailable};
  struct stat st;
  if (!file.err && (::fstat(file.value.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    file.err = Error(path + ": not a regular file");
  }
  if (file.err) {
    log::WithError(file.err).Warnf("Cannot open file " + path);
    return {"", Code::CannotOpenBinaryForReading};
  }

  // Taken before the first byte is read: a change while hashing leaves the
  // file with other times than these, so a record keyed by them never
  // vouches for content this digest did not see.
  if (stamp) *stamp = FileStamp::Of(st);
  digest::Hasher sha(digest::Kind::Sha256);
  if (!sha.ok()) {
    log::Errorf("getLocalHash: can't start SHA-256 for " + Quote(path));
    return {"", Code::CannotOpenBinaryForReading};
  }
  if (Error err = sha.UpdateFrom(file.value.get(), "read " + path)) {
    // The digest of a prefix never matches, so going on is safe and the
    // caller decides.
    log::WithError(err).Errorf("getLocalHash: can't copy " + Quote(path) + " to " + Quote(sha.HexSum()));
  }
  file.value.reset();
  return {sha.HexSum(), Code::Ok};
}

bool acceptIfVerified(const std::string& binaryPath, const std::string& remoteHash) {
  struct stat st;
  if (::lstat(binaryPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      readDigestRecord(binaryPath, FileStamp::Of(st)) == remoteHash) {
    makeOwnerOnlyExecutable(binaryPath);
    return true;
  }
  FileStamp stamp;
  HashResult local = hashFile(binaryPath, &stamp);
  if (local.code != Code::Ok || local.hash != remoteHash) return false;
  makeOwnerOnlyExecutable(binaryPath);
  writeDigestRecord(binaryPath, stamp, local.hash);
  return true;
}

}  // namespace

exitcodes::Code downloadTempBinary(const std::string& url, const std::string& remoteHash,
                                   const std::string& binaryPath, const DownloadPolicy& policy,
                                   long long remoteSize) {
  log::Infof("Getting binary");
  RemoveOnExit cleanup;
  // Kept across the attempts: one cut short is continued by the next when
  // the storage allows, the digest carried on in memory.
  PartialDownload download(binaryPath, [&cleanup](const std::string& temp) { cleanup.Track(temp); });

  Code result = Code::Ok;
  for (int attempt = 1; attempt <= policy.attempts;) {
    result = downloadBinary(url, download, remoteSize);
    // A connection that broke after bringing a good part of the object
    // was working: the rest is asked for at once, and that costs none of
    // the attempts. Each such turn adds at least kContinueAfter bytes to a
    // bounded object, so the turns are bounded too.
    if (!download.complete() && download.Resumable() && download.gained() >= kContinueAfter) continue;
    if (download.complete()) {
      const std::string written = download.writtenDigest();
      // Whatever is now at the temporary name is not what was hashed when
      // it is another file: that attempt ends as if the file were unreadable
      // (or gone), and the next one starts afresh.
      if (Error moved = download.StillAtPath()) {
        if (moved.Errno() == ENOENT) {
          result = Code::BinaryNotAvailable;
        } else {
          log::Warnf("Cannot open file " + download.path() + ": replaced during the download");
          result = Code::CannotOpenBinaryForReading;
        }
      } else if (!written.empty() && written == remoteHash) {
        struct stat temp;
        const bool haveTemp = ::lstat(download.path().c_str(), &temp) == 0 && S_ISREG(temp.st_mode);
        // The old binary's record goes first: it must never outlive its file.
        removeDigestRecord(binaryPath);
        // Same folder, so the binary path flips from nothing (or the old
        // file) to the complete verified file in one step, also with other
        // launchers fetching the same version at the same moment. A failed
        // rename shows in the caller's check of the binary path.
        struct stat placed;
        if (::rename(download.path().c_str(), binaryPath.c_str()) == 0 && haveTemp &&
            ::lstat(binaryPath.c_str(), &placed) == 0 && placed.st_dev == temp.st_dev &&
            placed.st_ino == temp.st_ino && placed.st_size == temp.st_size) {
          // The file this process wrote and hashed, its times as the rename
          // left them; another launcher's file placed meanwhile gets no
          // record.
          writeDigestRecord(binaryPath, FileStamp::Of(placed), written);
        }
        return Code::Ok;
      }
      // A download that went through but does not match leaves Ok here.
      download.Restart();
    }
    std::this_thread::sleep_for(retryPause(policy));
    ++attempt;
  }
  return result;
}

std::string getBinaryDownloadPath(const std::string& binaryPath) {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return binaryPath + text;
}

}  // namespace kivo::autoupdater
