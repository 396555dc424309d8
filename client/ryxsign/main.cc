// ryx-sign: the publisher's side of client build signatures.
//
//   ryx-sign keygen SECRETFILE
//   ryx-sign sign --key SECRETFILE --env E --version V --platform P [--bucket B] BINARY
//
// keygen writes a new secret key (owner-only) and prints its public key in
// the form the clientSigningKeys build setting takes. sign prints the two
// metadata values the storage must serve with BINARY and the upload command
// that attaches them. The secret key only ever travels through the file
// named on the command line: never an argument, a log line or an error text.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/buildsettings/buildsettings.h"
#include "client/common/fd.h"
#include "client/env/env.h"
#include "client/helper/iohelper/iohelper.h"
#include "client/helper/signature/signature.h"
#include "client/platform/platform.h"

namespace kivo::ryxsign {
namespace {

namespace sig = signature;

constexpr int kStatusUsage = 2;
constexpr int kStatusFailed = 1;

const char kUsage[] =
    "usage: ryx-sign keygen SECRETFILE\n"
    "       ryx-sign sign --key SECRETFILE --env ENV --version VERSION --platform PLATFORM [--bucket BUCKET] BINARY\n"
    "PLATFORM is darwin-amd64 or linux-amd64; BUCKET defaults to the bucket of the build's storage origin.\n";

int fail(const std::string& text) {
  std::fprintf(stderr, "ryx-sign: %s\n", text.c_str());
  return kStatusFailed;
}

int usage(const std::string& text) {
  std::fprintf(stderr, "ryx-sign: %s\n%s", text.c_str(), kUsage);
  return kStatusUsage;
}

// Secret bytes that are wiped on every way out and kept out of swap where
// the system allows it.
template <size_t N>
struct Secret {
  unsigned char bytes[N];
  Secret() { (void)::sodium_mlock(bytes, N); }
  ~Secret() { ::sodium_munlock(bytes, N); }  // also zeroes
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

// A word the shell passes through as it is.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int keygen(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("keygen takes one SECRETFILE");
  const std::string& path = args[0];
  if (::sodium_init() < 0) return fail("libsodium did not start");
  Secret<sig::kSecretKeySize> sk;
  sig::PublicKey pk{};
  ::crypto_sign_keypair(pk.data(), sk.bytes);
  std::string text = sig::EncodeBase64(sk.bytes, sizeof sk.bytes) + "\n";
  // Never over an existing key (a lost secret key is a lost publisher), and
  // never through a link planted at the name.
  auto file = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (file.err) {
    ::sodium_memzero(text.data(), text.size());
    return fail("cannot create " + path + ": " + file.err.Message());
  }
  Error err;
  if (::fchmod(file.value.get(), 0600) != 0) err = Error::FromErrno("chmod " + path, errno);
  if (!err) err = WriteAll(file.value.get(), text.data(), text.size());
  if (!err && ::fsync(file.value.get()) != 0) err = Error::FromErrno("fsync " + path, errno);
  ::sodium_memzero(text.data(), text.size());
  if (err) {
    ::unlink(path.c_str());
    return fail("cannot write " + path + ": " + err.Message());
  }
  std::printf("%s\n", sig::EncodeBase64(pk.data(), pk.size()).c_str());
  std::fprintf(stderr,
               "ryx-sign: secret key written to %s (keep it offline); the line above is its public key for the "
               "clientSigningKeys build setting\n",
               path.c_str());
  return 0;
}

// Reads a secret key that keygen wrote. Errors name the file, never its
// content.
Error readSecretKey(const std::string& path, Secret<sig::kSecretKeySize>& sk) {
  auto file = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (file.err) return file.err;
  struct stat st;
  if (::fstat(file.value.get(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  if ((st.st_mode & 077) != 0) {
    std::fprintf(stderr, "ryx-sign: warning: %s may be read by others than its owner (chmod 600 it)\n",
                 path.c_str());
  }
  Secret<128> text;
  auto n = ReadFull(file.value.get(), text.bytes, sizeof text.bytes);
  if (n.err) return n.err;
  size_t len = n.value;
  while (len > 0 && (text.bytes[len - 1] == '\n' || text.bytes[len - 1] == '\r')) --len;
  const std::string_view b64(reinterpret_cast<const char*>(text.bytes), len);
  if (sig::DecodeBase64(b64, sk.bytes, sizeof sk.bytes) != static_cast<long>(sig::kSecretKeySize)) {
    return Error(path + " does not hold a ryx-sign secret key");
  }
  // The key carries its public half: a damaged file would otherwise sign
  // builds that no launcher accepts.
  Secret<sig::kSecretKeySize> again;
  sig::PublicKey pk{};
  ::crypto_sign_seed_keypair(pk.data(), again.bytes, sk.bytes);
  if (::sodium_memcmp(again.bytes, sk.bytes, sizeof sk.bytes) != 0) {
    return Error(path + " is damaged: its public half does not belong to its secret half");
  }
  return Error();
}

// One path segment that cannot change the meaning of the statement or of
// the object name.
bool plainVersion(std::string_view v) {
  if (v.empty() || v == "." || v == "..") return false;
  for (unsigned char c : v) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The bucket of an origin "https://<bucket>.storage.googleapis.com[:port]".
std::string bucketOf(std::string_view origin) {
  constexpr std::string_view scheme = "https://", suffix = ".storage.googleapis.com";
  if (origin.substr(0, scheme.size()) != scheme) return "";
  std::string_view host = origin.substr(scheme.size());
  host = host.substr(0, host.find(':'));
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return "";
  return std::string(host.substr(0, host.size() - suffix.size()));
}

int sign(const std::vector<std::string>& args) {
  std::map<std::string, std::string> opts;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      rest.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usage("--" + name + " needs a value");
    }
    if (name != "key" && name != "env" && name != "version" && name != "platform" && name != "bucket") {
      return usage("unknown option --" + name);
    }
    if (opts.count(name)) return usage("--" + name + " given twice");
    opts[name] = value;
  }
  for (const char* required : {"key", "env", "version", "platform"}) {
    if (!opts.count(required)) return usage(std::string("--") + required + " is required");
  }
  if (rest.size() != 1) return usage("sign takes one BINARY");
  const std::string& env = opts["env"];
  const std::string& version = opts["version"];
  const std::string& platformText = opts["platform"];
  if (env.empty() || !env::LookupEnvConfig(env)) return fail("--env " + env + " is not a known environment");
  if (!plainVersion(version)) {
    return fail("--version must be one path segment without control characters");
  }
  bool knownPlatform = false;
  for (const char* os : {"darwin", "linux"}) knownPlatform |= platform::ForName(os)->downloadPlatform == platformText;
  if (!knownPlatform) return fail("--platform " + platformText + " is neither darwin-amd64 nor linux-amd64");
  std::string bucket = opts.count("bucket") ? opts["bucket"] : bucketOf(buildsettings::storageOrigin);
  if (bucket.empty()) {
    return fail("the storage origin " + std::string(buildsettings::storageOrigin) + " names no bucket; give --bucket");
  }

  const std::string& binary = rest[0];
  auto sum = iohelper::GetSha256Checksum(binary);
  if (sum.err) return fail("cannot read " + binary + ": " + sum.err.Message());
  const std::string& hash = sum.value;

  if (::sodium_init() < 0) return fail("libsodium did not start");
  Secret<sig::kSecretKeySize> sk;
  if (Error err = readSecretKey(opts["key"], sk)) return fail("cannot use the key: " + err.Message());
  const auto signature = sig::Sign(std::span<const unsigned char, sig::kSecretKeySize>(sk.bytes),
                                   sig::Statement(env, version, platformText, hash));
  const std::string sigText = sig::EncodeBase64(signature.data(), signature.size());

  const std::string object = "gs://" + bucket + "/" + env + "/" + version + "/binary/" + platformText + "/syncclient";
  std::printf("X-Goog-Meta-Hash-Sha256: %s\n", hash.c_str());
  std::printf("%s: %s\n", sig::kSignatureHeaderName, sigText.c_str());
  std::printf("gsutil -h %s -h %s cp %s %s\n", shellQuote("x-goog-meta-hash-sha256:" + hash).c_str(),
              shellQuote("x-goog-meta-signature-ed25519:" + sigText).c_str(), shellQuote(binary).c_str(),
              shellQuote(object).c_str());
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("a command is required");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "keygen") return keygen(args);
  if (command == "sign") return sign(args);
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage("unknown command " + command);
}

}  // namespace
}  // namespace kivo::ryxsign

int main(int argc, char** argv) { return kivo::ryxsign::run(argc, argv); }
