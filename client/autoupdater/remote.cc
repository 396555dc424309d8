#include "client/autoupdater/remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/buildsettings/buildsettings.h"
#include "client/common/exit.h"
#include "client/common/fd.h"
#include "client/common/hex.h"
#include "client/common/quote.h"
#include "client/helper/digest/digest.h"
#include "client/helper/log/log.h"
#include "client/platform/platform.h"

namespace kivo::autoupdater {

using exitcodes::Code;

namespace {

std::string asciiLower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The single Content-Length of a response as a number, -1 when there is
// none, more than one, or one that is not a plain decimal.
long long contentLength(const httpclient::Response& response) {
  auto values = response.HeaderValues("Content-Length");
  if (values.size() != 1 || values[0].empty() || values[0].size() > 18 ||
      values[0].find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoll(values[0]);
}

}  // namespace

std::string escapePathSegment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      AppendHexByte(out, c, true);
    }
  }
  return out;
}

std::string getBinaryUrl(const std::string& expectedVersion) {
  return std::string(buildsettings::storageOrigin) + "/" + std::string(buildsettings::envString) + "/" +
         escapePathSegment(expectedVersion) + "/binary/" + std::string(platform::Target().downloadPlatform) +
         "/syncclient" + binaryNameSuffix;
}

HashResult getRemoteHash(const std::string& url) {
  auto r = httpclient::Head(url);
  if (r.err) {
    log::WithError(r.err).Errorf("HEAD request failed on " + url);
    return {"", Code::CannotDownloadBinary};
  }
  if (Code code = checkResponseCode(r.value); code != Code::Ok) return {"", code};

  auto values = r.value.HeaderValues(hashHeaderName);
  if (values.size() == 1) {
    if (values[0].empty()) {
      log::Errorf("Hash header empty on " + url);
      return {"", Code::MissingBinaryHash};
    }
    return {asciiLower(values[0]), Code::Ok, contentLength(r.value), r.value.HeaderValues(signature::kSignatureHeaderName)};
  }
  log::Errorf("Hash header missing on " + url);
  return {"", Code::MissingBinaryHash};
}

std::span<const signature::PublicKey> buildSigningKeys() {
  static const std::vector<signature::PublicKey> keys = signature::ParsePublicKeys(buildsettings::clientSigningKeys);
  return keys;
}

exitcodes::Code checkSignature(const std::string& url, const std::string& expectedVersion, const HashResult& remote,
                               std::span<const signature::PublicKey> keys) {
  if (keys.empty()) return Code::Ok;
  auto refuse = [](const std::string& message) {
    log::Errorf(message);
    StderrLine(message);
    return Code::MissingBinaryHash;
  };
  if (remote.signatures.empty()) return refuse("Signature header missing on " + url);
  if (remote.signatures.size() > 1) return refuse("Signature header repeated on " + url);
  // The statement carries the digest as signed: exactly a SHA-256 in
  // lower-case hexadecimal, so no other spelling of it can be signed.
  if (remote.hash.size() != 64 || remote.hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
    // Shown in part: the header is the storage's to fill, up to libcurl's
    // limit of header sizes.
    constexpr size_t kShown = 80;
    return refuse("Hash header not 64 hexadecimal digits on " + url + ": " + Quote(remote.hash.substr(0, kShown)) +
                  (remote.hash.size() > kShown ? "..." : ""));
  }
  const std::string statement = signature::Statement(buildsettings::envString, expectedVersion,
                                                     platform::Target().downloadPlatform, remote.hash);
  signature::Check check = signature::VerifyBase64(keys, statement, remote.signatures[0]);
  switch (check.outcome) {
    case signature::Outcome::Verified:
      log::Infof("Signature verified on " + url);
      return Code::Ok;
    case signature::Outcome::Empty:
      return refuse("Signature header empty on " + url);
    case signature::Outcome::NotBase64:
      return refuse("Signature header not base64 on " + url);
    case signature::Outcome::WrongLength:
      return refuse("Signature header not " + std::to_string(signature::kSignatureSize) + " bytes on " + url + ": " +
                    std::to_string(check.decodedLength) + " bytes");
    case signature::Outcome::NoKeyVerifies:
      return refuse("Signature does not verify on " + url);
    case signature::Outcome::Unavailable:
      break;
  }
  return refuse("Signature cannot be checked on " + url + ": libsodium did not start or failed its self-test");
}

exitcodes::Code checkResponseCode(const httpclient::Response& response) {
  if (response.status == 200) return Code::Ok;
  log::Errorf(response.method + " request on " + response.effectiveUrl + " returned " +
              std::to_string(response.status));
  if (response.status >= 500) return Code::TemporaryDownloadError;
  if (response.status >= 400) return Code::BinaryNotAvailable;
  return Code::CannotDownloadBinary;
}

PartialDownload::PartialDownload(std::string binaryPath, std::function<void(const std::string&)> onNewTemp)
    : binaryPath_(std::move(binaryPath)), onNewTemp_(std::move(onNewTemp)) {}

std::string PartialDownload::writtenDigest() const {
  if (!intact_ || !sha_.ok()) return "";
  return sha_.HexSum();
}

Error PartialDownload::StillAtPath() const {
  struct stat st;
  if (path_.empty()) return Error::FromErrno("lstat", ENOENT);
  if (::lstat(path_.c_str(), &st) != 0) return Error::FromErrno("lstat " + path_, errno);
  if (S_ISREG(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_) return Error();
  return Error(path_ + ": replaced during the download");
}

void PartialDownload::Restart() {
  file_.reset();
  intact_ = false;
  complete_ = false;
  received_ = 0;
  total_ = -1;
  validator_.clear();
}

std::vector<std::pair<std::string, std::string>> PartialDownload::resumeHeaders() const {
  // Only what this process wrote and hashed, still in place, with a known
  // end and a validator that ties the rest to the same object.
  if (!file_.valid() || !intact_ || complete_ || received_ <= 0 || total_ <= received_ || validator_.empty()) {
    return {};
  }
  return {{"Range", "bytes=" + std::to_string(received_) + "-"}, {"If-Range", validator_}};
}

std::string PartialDownload::rangeMismatch(const httpclient::Response& response) const {
  const std::string expected =
      "bytes " + std::to_string(received_) + "-" + std::to_string(total_ - 1) + "/" + std::to_string(total_);
  auto ranges = response.HeaderValues("Content-Range");
  if (ranges.size() != 1) return "no single Content-Range";
  if (ranges[0] != expected) return "Content-Range " + Quote(ranges[0]) + " where " + Quote(expected) + " was asked";
  auto validators = response.HeaderValues(validatorName_);
  if (validators.size() != 1 || validators[0] != validator_) return validatorName_ + " missing or changed";
  if (long long length = contentLength(response); length >= 0 && length != total_ - received_) {
    return "Content-Length " + std::to_string(length) + " for that range";
  }
  return "";
}

Error PartialDownload::startFresh(const httpclient::Response& response) {
  Restart();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_ = getBinaryDownloadPath(binaryPath_);
  if (onNewTemp_) onNewTemp_(path_);
  // A new name and O_EXCL|O_NOFOLLOW: whatever was put at a name meanwhile
  // (a link above all) is never written through.
  auto opened = OpenFile(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
  if (opened.err) return opened.err;
  struct stat st;
  if (::fstat(opened.value.get(), &st) != 0) return Error::FromErrno("fstat " + path_, errno);
  file_ = std::move(opened.value);
  device_ = st.st_dev;
  inode_ = st.st_ino;
  sha_ = digest::Hasher(digest::Kind::Sha256);
  intact_ = true;
  total_ = contentLength(response);

  bool byteRanges = false;
  for (auto& v : response.HeaderValues("Accept-Ranges")) byteRanges = byteRanges || asciiLower(v) == "bytes";
  if (!byteRanges) return Error();
  // A weak ETag may not be used with If-Range; a Last-Modified date is the
  // other validator servers compare.
  if (auto etags = response.HeaderValues("ETag"); etags.size() == 1 && etags[0].rfind("W/", 0) != 0 &&
                                                  !etags[0].empty()) {
    validatorName_ = "ETag";
    validator_ = etags[0];
  } else if (auto dates = response.HeaderValues("Last-Modified"); dates.size() == 1 && !dates[0].empty()) {
    validatorName_ = "Last-Modified";
    validator_ = dates[0];
  }
  return Error();
}

exitcodes::Code downloadBinary(const std::string& url, PartialDownload& d, long long expectedSize) {
  Code status = Code::Ok;
  bool receiving = false;
  Error openErr, writeErr, sizeErr;
  std::string rangeErr;
  // A storage (or anything on the way) that sends more than it announced
  // would otherwise fill the disk, once more with every retry.
  const long long bound = expectedSize >= 0 ? expectedSize : kMaxBinarySize;
  const std::string boundText = expectedSize >= 0
                                    ? "the " + std::to_string(bound) + " bytes the digest request announced"
                                    : "the limit of " + std::to_string(bound) + " bytes";
  const auto resume = d.resumeHeaders();
  if (!resume.empty()) {
    log::Infof("Resuming download of " + url + " at byte " + std::to_string(d.received_) + " of " +
               std::to_string(d.total_));
  }
  d.complete_ = false;
  d.gained_ = 0;
  // The status is checked before the file is touched: a refused download
  // leaves whatever an earlier attempt wrote, for the next to go on with.
  auto onResponse = [&](const httpclient::Response& response) -> Error {
    if (!resume.empty() && response.status == 206) {
      rangeErr = d.rangeMismatch(response);
      if (!rangeErr.empty()) return Error(rangeErr);
      receiving = true;
      return Error();
    }
    status = checkResponseCode(response);
    if (status != Code::Ok) {
      // The storage refused the range itself (416, say): the next attempt
      // asks for the whole object. A passing outage (5xx) keeps the file.
      if (!resume.empty() && response.status >= 400 && response.status < 500) d.Restart();
      return Error("status " + std::to_string(response.status));
    }
    if (long long length = contentLength(response); length > bound) {
      sizeErr = Error("body of " + std::to_string(length) + " bytes exceeds " + boundText);
      return sizeErr;
    }
    // A 200 is the whole object, whatever was asked: it starts over.
    if (Error err = d.startFresh(response)) {
      openErr = err;
      return openErr;
    }
    receiving = true;
    return Error();
  };
  auto onBody = [&](const char* data, size_t len) -> Error {
    if (d.received_ + static_cast<long long>(len) > bound) {
      sizeErr = Error("body exceeds " + boundText);
      return sizeErr;
    }
    writeErr = WriteAll(d.file_.get(), data, len);
    if (writeErr) {
      // The file may hold part of this piece: neither the digest nor a
      // later range request could match it any more.
      d.intact_ = false;
      return writeErr;
    }
    d.sha_.Update(data, len);
    d.received_ += static_cast<long long>(len);
    d.gained_ += static_cast<long long>(len);
    return Error();
  };
  auto r = httpclient::Get(url, resume, onResponse, onBody);

  if (!rangeErr.empty()) {
    log::Warnf("Range answer unusable on " + url + ": " + rangeErr + "; starting over");
    d.Restart();
    return Code::CannotDownloadBinary;
  }
  if (status != Code::Ok) return status;
  if (sizeErr) {
    log::WithError(sizeErr).Errorf("GET request failed on " + url);
    d.Restart();
    return Code::CannotDownloadBinary;
  }
  if (openErr) {
    log::WithError(openErr).Errorf("Cannot open binary path " + d.path() + " for writing");
    StderrLine("Cannot open " + d.path());
    d.Restart();
    return Code::CannotOpenBinaryForWriting;
  }
  // A body cut short is a failed copy, like a failed write; no answer at
  // all, or one that stalled past the time limit, is a failed request.
  if (writeErr || (r.err && receiving && !r.value.timedOut)) {
    const Error& err = writeErr ? writeErr : r.err;
    log::WithError(err).Errorf("Cannot write binary " + d.path());
    StderrLine("Cannot write " + d.path() + ": " + err.Message());
    return Code::CannotWriteBinary;
  }
  if (r.err) {
    log::WithError(r.err).Errorf("GET request failed on " + url);
    return Code::CannotDownloadBinary;
  }
  if (d.total_ >= 0 && d.received_ != d.total_) {
    // Only a range answer without a length of its own can end early
    // without libcurl noticing.
    Error err("body ended after " + std::to_string(d.received_) + " of " + std::to_string(d.total_) + " bytes");
    log::WithError(err).Errorf("Cannot write binary " + d.path());
    StderrLine("Cannot write " + d.path() + ": " + err.Message());
    return Code::CannotWriteBinary;
  }
  d.complete_ = true;
  // Closed before anyone can rename it into place: a file still open for
  // writing cannot be executed (ETXTBSY), also not by another launcher that
  // finds it at the binary path a moment later.
  d.file_.reset();
  log::Infof("Downloaded: " + url);
  return Code::Ok;
}

}  // namespace kivo::autoupdater
