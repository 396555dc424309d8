#include "client/autoupdater/remote.h"

#include <fcntl.h>
#include <unistd.h>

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

exitcodes::Code downloadBinary(const std::string& url, const std::string& tempPath, long long expectedSize,
                               std::string* written) {
  if (written) written->clear();
  Code status = Code::Ok;
  // Every chunk goes through the digest as it is written, so the file need
  // not be read back to be verified.
  digest::Hasher sha(digest::Kind::Sha256);
  UniqueFd file;
  bool receiving = false;
  Error openErr, writeErr, sizeErr;
  // A storage (or anything on the way) that sends more than it announced
  // would otherwise fill the disk, once more with every retry.
  const long long bound = expectedSize >= 0 ? expectedSize : kMaxBinarySize;
  const std::string boundText = expectedSize >= 0
                                    ? "the " + std::to_string(bound) + " bytes the digest request announced"
                                    : "the limit of " + std::to_string(bound) + " bytes";
  long long received = 0;
  // The status is checked before the file is touched: a refused download
  // leaves whatever an earlier attempt wrote.
  auto onResponse = [&](const httpclient::Response& response) -> Error {
    status = checkResponseCode(response);
    if (status != Code::Ok) return Error("status " + std::to_string(response.status));
    if (long long length = contentLength(response); length > bound) {
      sizeErr = Error("body of " + std::to_string(length) + " bytes exceeds " + boundText);
      return sizeErr;
    }
    auto opened = OpenFile(tempPath, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    if (opened.err) {
      openErr = opened.err;
      return openErr;
    }
    file = std::move(opened.value);
    receiving = true;
    return Error();
  };
  auto onBody = [&](const char* data, size_t len) -> Error {
    received += static_cast<long long>(len);
    if (received > bound) {
      sizeErr = Error("body exceeds " + boundText);
      return sizeErr;
    }
    writeErr = WriteAll(file.get(), data, len);
    if (!writeErr) sha.Update(data, len);
    return writeErr;
  };
  auto r = httpclient::Get(url, onResponse, onBody);
  file.reset();
  if (written && receiving && !writeErr && sha.ok()) *written = sha.HexSum();

  if (status != Code::Ok) return status;
  if (sizeErr) {
    log::WithError(sizeErr).Errorf("GET request failed on " + url);
    return Code::CannotDownloadBinary;
  }
  if (openErr) {
    log::WithError(openErr).Errorf("Cannot open binary path " + tempPath + " for writing");
    StderrLine("Cannot open " + tempPath);
    return Code::CannotOpenBinaryForWriting;
  }
  // A body cut short is a failed copy, like a failed write; no answer at
  // all, or one that stalled past the time limit, is a failed request.
  if (writeErr || (r.err && receiving && !r.value.timedOut)) {
    const Error& err = writeErr ? writeErr : r.err;
    log::WithError(err).Errorf("Cannot write binary " + tempPath);
    StderrLine("Cannot write " + tempPath + ": " + err.Message());
    return Code::CannotWriteBinary;
  }
  if (r.err) {
    log::WithError(r.err).Errorf("GET request failed on " + url);
    return Code::CannotDownloadBinary;
  }
  log::Infof("Downloaded: " + url);
  return Code::Ok;
}

}  // namespace kivo::autoupdater
