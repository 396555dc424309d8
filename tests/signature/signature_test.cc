// Signed client builds: the signature module's rules, the signed launcher
// build against the storage stand-in (every way a signature can fail, and a
// cached client whose signature stopped verifying), and ryx-sign's round
// trip into that launcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

#include "client/buildsettings/buildsettings.h"
#include "client/helper/signature/signature.h"
#include "client/platform/platform.h"
#include "tests/support/launcher.h"
#include "tests/support/storage.h"
#include "tests/support/support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
namespace sig = signature;
using testsupport::Frame;
using testsupport::Launch;
using testsupport::Storage;
using testsupport::StorageReply;
using testsupport::StorageRoute;
using ::testing::Contains;
using ::testing::HasSubstr;

// The served client binary; SetUp takes its SHA-256 as digest_, so every statement built below
// names these exact bytes.
const std::string kSampleClient = KIVO_BINARY_DIR "/tests/harness/sampleclient";
// The version the storage route and the cache path are keyed by; a statement for any other version
// fails to verify.
const std::string kVersion = "2.3.1";
// relayOnce reads back exactly four more bytes than this text, the size of one frame holding it.
const std::string kHandshake = R"({"command":"version","expected":"2.3.1","id":1})";

// ---- the module ------------------------------------------------------------

static_assert(sig::ValidPublicKeyList(""));
// The build's own key setting must pass the same check at compile time, so a malformed setting
// stops the build instead of failing a test.
static_assert(sig::ValidPublicKeyList(KIVO_TEST_SIGNING_KEYS));
// A trailing comma leaves an empty entry, which makes the whole list invalid rather than being
// skipped.
static_assert(!sig::ValidPublicKeyList("0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hzc=,"));

// Each case is decoded into an eight-byte buffer. An accepted text must give its bytes and must
// re-encode to exactly itself, so only one spelling of each byte string is accepted: "TR==" would
// name the same byte as "TQ==" and is refused.
TEST(Base64, OnlyCanonicalPaddedTextDecodes) {
  struct Case {
    const char* text;
    long length;  // -1: refused
    const char* bytes;
  } cases[] = {
      {"", 0, ""},
      {"TWFu", 3, "Man"},
      {"TWE=", 2, "Ma"},
      {"TQ==", 1, "M"},
      {"+/+/", 3, "\xfb\xff\xbf"},
      {"TWF", -1, ""},        // not a multiple of four
      {"TQ", -1, ""},         // padding left out
      {"TR==", -1, ""},       // stray bits under the padding: another spelling of "M"
      {"TWF=", -1, ""},       // the same for two bytes
      {"T===", -1, ""},       // three pad characters
      {"TQ==TWFu", -1, ""},   // padding inside
      {"TW-u", -1, ""},       // URL-safe alphabet
      {"TW u", -1, ""},       // space
      {"TWFu\n", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[8] = {};
    // The result is the byte count written, or -1 on refusal; testing n first keeps a negative
    // value out of the size_t casts.
    long n = sig::DecodeBase64(c.text, out, sizeof out);
    EXPECT_EQ(n, c.length);
    if (n >= 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.bytes);
      EXPECT_EQ(sig::EncodeBase64(out, static_cast<size_t>(n)), c.text);
    }
  }
  // "TWFu" decodes to three bytes, one more than this buffer holds, so the call must refuse rather
  // than truncate.
  unsigned char small[2];
  EXPECT_EQ(sig::DecodeBase64("TWFu", small, sizeof small), -1) << "more than fits";
}

// An empty or blank setting means no keys, and one bad entry discards the whole list, not just
// that entry.
TEST(PublicKeys, ListsOfTheBuildSetting) {
  EXPECT_TRUE(sig::ParsePublicKeys("").empty());
  EXPECT_TRUE(sig::ParsePublicKeys("  ").empty());
  EXPECT_EQ(sig::ParsePublicKeys(KIVO_TEST_SIGNING_KEYS).size(), 2u);
  for (const char* bad : {"0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hzc",       // unpadded
                          "0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hzc=,",     // empty entry
                          "0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hw==",      // 31 bytes
                          "0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hzd="}) {  // stray bits
    // The check and the parser must agree on every text: a list that ValidPublicKeyList rejects
    // never yields keys.
    EXPECT_FALSE(sig::ValidPublicKeyList(bad)) << bad;
    EXPECT_TRUE(sig::ParsePublicKeys(bad).empty()) << bad;
  }
}

// A fixed format line comes first, then environment, version, platform and digest, each ended by a
// newline. Field boundaries cannot shift between statements as long as no field holds a line end,
// which ryx-sign refuses for --version below.
TEST(Statement, BindsEveryFieldOnItsOwnLine) {
  EXPECT_EQ(sig::Statement("prod-oss", "2.3.1", "darwin-amd64", std::string(64, 'a')),
            "ryx-client-signature-v1\nprod-oss\n2.3.1\ndarwin-amd64\n" + std::string(64, 'a') + "\n");
}

// ---- keys of the signed test build -----------------------------------------

struct KeyPair {
  // The public half, compared with the entries parsed from KIVO_TEST_SIGNING_KEYS.
  sig::PublicKey pk;
  // In libsodium's layout this is the seed followed by the public key, which is why byte 40 in
  // RefusesWhatWouldSignTheWrongThing lies in the public half.
  unsigned char sk[sig::kSecretKeySize];
};

// A seed with every byte equal to fill gives the same pair on every call, so tests can rederive
// the keys the signed build trusts.
KeyPair fromSeed(unsigned char fill) {
  // sodium_init returns 0 on its first success and 1 when already initialised, so repeated calls
  // pass this check; only -1 fails it.
  EXPECT_GE(::sodium_init(), 0);
  unsigned char seed[sig::kSeedSize];
  std::fill(std::begin(seed), std::end(seed), fill);
  KeyPair k{};
  ::crypto_sign_seed_keypair(k.pk.data(), k.sk, seed);
  return k;
}

// keepBytes and extra produce signatures of the wrong length: keepBytes 63 gives 63 bytes, while
// keepBytes 64 with extra "x" gives 65.
std::string signB64(const KeyPair& k, const std::string& statement, size_t keepBytes = sig::kSignatureSize,
                    const std::string& extra = "") {
  auto s = sig::Sign(std::span<const unsigned char, sig::kSecretKeySize>(k.sk), statement);
  // std::min keeps a keepBytes larger than the signature from reading past it.
  std::string bytes(reinterpret_cast<const char*>(s.data()), std::min(keepBytes, s.size()));
  bytes += extra;
  return sig::EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Only seeds 0x11 and 0x22 match, in that order; seed 0x33 is the untrusted signer in the refusal
// cases.
TEST(TestKeys, TheSignedBuildTrustsTheFirstTwoSeedsOnly) {
  auto keys = sig::ParsePublicKeys(KIVO_TEST_SIGNING_KEYS);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], fromSeed(0x11).pk);
  EXPECT_EQ(keys[1], fromSeed(0x22).pk);
  EXPECT_NE(fromSeed(0x33).pk, keys[0]);
  EXPECT_NE(fromSeed(0x33).pk, keys[1]);
}

// ---- the signed launcher against the storage -------------------------------

std::string statementFor(const std::string& digest, const std::string& version = kVersion,
                         std::string_view env = buildsettings::envString,
                         std::string_view platformText = platform::Target().downloadPlatform) {
  // The defaults are what this launcher build expects, so each refusal case moves just one
  // argument away from them.
  return sig::Statement(env, version, platformText, digest);
}

// This is a download platform other than the target's, for a statement the launcher must reject;
// it stays empty if neither darwin nor linux differs.
std::string otherPlatform() {
  for (const char* os : {"darwin", "linux"}) {
    if (platform::ForName(os)->downloadPlatform != platform::Target().downloadPlatform) {
      return std::string(platform::ForName(os)->downloadPlatform);
    }
  }
  return "";
}

// The environment the build is not made for: prod-oss unless the build is for staging-oss.
std::string otherEnv() { return buildsettings::envString == "staging-oss" ? "prod-oss" : "staging-oss"; }

class SignedLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every fixture launch uses the signed build unless a test swaps the executable, as
    // UnsignedBuildIgnoresSignatures does.
    launch_.setExecutable(KIVO_RYX_SIGNED_PATH);
    launch_.addEnv(storage_.Env());
    // The value the launcher must find both in the hash header and in the signed statement.
    digest_ = testsupport::Sha256File(kSampleClient);
  }

  // The digest answer carries these headers (digest header first); GET serves
  // the sample client.
  void serve(const std::vector<std::pair<std::string, std::string>>& headers) {
    StorageRoute route;
    StorageReply head = StorageReply::Status(200);
    head.headers = headers;
    head.bodyFile = kSampleClient;
    // HEAD carries the headers under test; GET always serves the sample client's real bytes.
    route.head = {head};
    route.get = {StorageReply::File(kSampleClient)};
    // Tests call serve between launches to change only what the next launch receives for this
    // version's path.
    storage_.SetRoute(Storage::BinaryPath(kVersion), route);
  }
  void serveSigned(const std::string& signatureB64) {
    // The hash header comes first, as serve expects, followed by exactly one signature header.
    serve({{"X-Goog-Meta-Hash-Sha256", digest_}, {sig::kSignatureHeaderName, signatureB64}});
  }

  std::string cachedBinary() const {
    // The cache file is named syncclient- plus the first ten hex digits of the digest, so a client
    // with other bytes lands in another file.
    return launch_.cacheFolder() + "/binary/" + kVersion + "/syncclient-" + digest_.substr(0, 10);
  }
  // Counts downloads of the binary; a launch served from the cache or a refused launch leaves this
  // count unchanged.
  size_t gets() const { return storage_.Count("GET", Storage::BinaryPath(kVersion)); }

  // One launch as the browser makes it: the handshake, then what comes
  // back before the browser ends its side (the echoing client returns the
  // handshake; a refusal, the error reply).
  std::string relayOnce() {
    testsupport::Process p(launch_.options());
    EXPECT_TRUE(p.Write(Frame(kHandshake)));
    std::string got = p.ReadStdout(4 + kHandshake.size());
    // This ends the browser's side so the launcher and the client can finish; Wait then requires
    // exit status 0.
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0) << p.err();
    return got;
  }

  // A launch that must start the client: the handshake comes back from it.
  void expectStarted(const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(relayOnce(), Frame(kHandshake));
    EXPECT_TRUE(fs::exists(cachedBinary()));
    // The verification is logged against the binary's URL on every start, whether the client was
    // downloaded or already cached.
    EXPECT_THAT(testsupport::ReadFile(launch_.logFile()),
                HasSubstr("level=info msg=\"Signature verified on " + Storage::BinaryUrl(kVersion) + "\""));
  }

  // A launch that must be refused with status 9 and the reason, before any
  // download and without starting anything.
  void expectRefused(const std::string& what, const std::string& reason) {
    SCOPED_TRACE(what);
    // Taken before this launch, so downloads made earlier in the same test are not counted.
    const size_t getsBefore = gets();
    auto r = testsupport::Run(launch_.options(), Frame(kHandshake));
    EXPECT_EQ(r.status, 9) << r.err;
    // Every refusal sends the same error code to the extension; only stderr and the log say which
    // check failed.
    EXPECT_EQ(r.out, testsupport::ErrorReply("MissingBinaryHash"));
    const std::string line = reason + " on " + Storage::BinaryUrl(kVersion);
    // The reason and URL must begin a stderr line and also appear as an error entry in the log
    // file.
    EXPECT_THAT(testsupport::Lines(r.err), Contains(::testing::StartsWith(line))) << r.err;
    EXPECT_THAT(testsupport::ReadFile(launch_.logFile()), HasSubstr("level=error msg=\"" + line)) << line;
    EXPECT_EQ(gets(), getsBefore) << "nothing is downloaded";
  }

  Storage storage_;
  Launch launch_;
  std::string digest_;
};

// The first launch downloads once. The second is signed by the other trusted key and runs from the
// cache with no new GET, yet expectStarted still sees its signature verified.
TEST_F(SignedLaunch, GoodSignaturesStartTheClient) {
  const KeyPair first = fromSeed(0x11), second = fromSeed(0x22);
  serveSigned(signB64(first, statementFor(digest_)));
  expectStarted("signed with the first key: downloaded");
  EXPECT_EQ(gets(), 1u);
  serveSigned(signB64(second, statementFor(digest_)));
  expectStarted("signed with the second key: cached");
  EXPECT_EQ(gets(), 1u);
  // The storage may spell the digest in capitals; the statement holds it in
  // lower case.
  std::string upper = digest_;
  // Upper-cases each hex digit of the header, while the signature stays over the lower-case
  // statement.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve({{"X-Goog-Meta-Hash-Sha256", upper}, {sig::kSignatureHeaderName, signB64(first, statementFor(digest_))}});
  expectStarted("upper-case digest header");
}

TEST_F(SignedLaunch, EveryUnusableSignatureIsRefused) {
  const KeyPair first = fromSeed(0x11), unknown = fromSeed(0x33);
  const std::string good = signB64(first, statementFor(digest_));
  // The signed launcher's own hash: a well-formed digest that names other bytes.
  const std::string otherDigest = testsupport::Sha256File(KIVO_RYX_SIGNED_PATH);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string reason;
  };
  const std::string H = "X-Goog-Meta-Hash-Sha256", S = sig::kSignatureHeaderName;
  // Each case differs from a good launch in one thing. Header count, emptiness, alphabet and
  // length have their own reasons. Any signature that fails to verify gives one shared reason,
  // whether the key, version, environment, platform or digest is wrong. "not base64" keeps the
  // 88-character length of 64 bytes but ends in "!=". The last two cases sign their own malformed
  // digest, so only the hash header's shape can refuse them.
  const std::vector<Case> cases = {
      {"header absent", {{H, digest_}}, "Signature header missing"},
      {"header twice", {{H, digest_}, {S, good}, {S, good}}, "Signature header repeated"},
      {"header empty", {{H, digest_}, {S, ""}}, "Signature header empty"},
      {"not base64", {{H, digest_}, {S, good.substr(0, 86) + "!="}}, "Signature header not base64"},
      {"URL-safe alphabet", {{H, digest_}, {S, "-_" + good.substr(2)}}, "Signature header not base64"},
      {"63 bytes", {{H, digest_}, {S, signB64(first, statementFor(digest_), 63)}}, "Signature header not 64 bytes"},
      {"65 bytes", {{H, digest_}, {S, signB64(first, statementFor(digest_), 64, "x")}},
       "Signature header not 64 bytes"},
      {"an unknown key", {{H, digest_}, {S, signB64(unknown, statementFor(digest_))}}, "Signature does not verify"},
      {"signed for another version", {{H, digest_}, {S, signB64(first, statementFor(digest_, "2.3.2"))}},
       "Signature does not verify"},
      {"signed for another environment",
       {{H, digest_}, {S, signB64(first, statementFor(digest_, kVersion, otherEnv()))}},
       "Signature does not verify"},
      {"signed for another platform",
       {{H, digest_}, {S, signB64(first, statementFor(digest_, kVersion, buildsettings::envString, otherPlatform()))}},
       "Signature does not verify"},
      {"signed for another digest", {{H, digest_}, {S, signB64(first, statementFor(otherDigest))}},
       "Signature does not verify"},
      {"another digest served with a good signature", {{H, otherDigest}, {S, good}}, "Signature does not verify"},
      {"digest of 65 hex digits", {{H, digest_ + "0"}, {S, signB64(first, statementFor(digest_ + "0"))}},
       "Hash header not 64 hexadecimal digits"},
      {"digest with a non-hex digit",
       {{H, "g" + digest_.substr(1)}, {S, signB64(first, statementFor("g" + digest_.substr(1)))}},
       "Hash header not 64 hexadecimal digits"},
  };
  // The cases share one home. Since none of them downloads, the cache must still be empty after
  // the loop.
  for (const auto& c : cases) {
    serve(c.headers);
    expectRefused(c.what, c.reason);
  }
  EXPECT_FALSE(fs::exists(cachedBinary()));
}

// The signature is checked again on each launch, so a client already in the cache is refused once
// its header stops verifying or is emptied, with no download.
TEST_F(SignedLaunch, CachedClientWhoseSignatureNoLongerVerifiesIsNotStarted) {
  const KeyPair first = fromSeed(0x11), unknown = fromSeed(0x33);
  serveSigned(signB64(first, statementFor(digest_)));
  expectStarted("first launch");
  // The same bytes and digest, now vouched for by a key the build does not
  // trust: the file in the cache does not make them acceptable.
  serveSigned(signB64(unknown, statementFor(digest_)));
  expectRefused("cached, signature replaced", "Signature does not verify");
  serveSigned("");
  expectRefused("cached, signature emptied", "Signature header empty");
}

TEST_F(SignedLaunch, UnsignedBuildIgnoresSignatures) {
  // The build without keys behaves as before, whatever the storage sends.
  launch_.setExecutable(KIVO_RYX_PATH);
  serve({{"X-Goog-Meta-Hash-Sha256", digest_}, {sig::kSignatureHeaderName, "not a signature"}});
  EXPECT_EQ(relayOnce(), Frame(kHandshake));
  EXPECT_THAT(testsupport::ReadFile(launch_.logFile()), ::testing::Not(HasSubstr("Signature")));
}

// ---- ryx-sign ---------------------------------------------------------------

testsupport::RunResult ryxSign(const std::vector<std::string>& args) {
  testsupport::ProcessOptions o;
  o.argv = {KIVO_RYX_SIGN_PATH};
  // ryx-sign's arguments follow its path; no input is sent to it.
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return testsupport::Run(o);
}

std::map<std::string, std::string> headerLines(const std::string& out) {
  std::map<std::string, std::string> h;
  for (const auto& line : testsupport::Lines(out)) {
    auto colon = line.find(": ");
    // rfind at position 0 is a prefix test, so only "X-Goog-Meta-<name>: <value>" lines are kept,
    // keyed by name; other lines such as the gsutil command are skipped.
    if (colon != std::string::npos && line.rfind("X-Goog-Meta-", 0) == 0) h[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return h;
}

TEST_F(SignedLaunch, WhatRyxSignSignsTheSignedLauncherStarts) {
  testsupport::TempDir dir;
  const KeyPair first = fromSeed(0x11);
  // The demo's publisher key, the first seed's (a test key: only the signed
  // test build trusts it).
  const std::string keyText = sig::EncodeBase64(first.sk, sizeof first.sk);
  ASSERT_EQ(testsupport::ReadFile(KIVO_SOURCE_DIR "/tests/signature/fixtures/publisher-1.key"), keyText + "\n");
  const std::string keyFile = dir / "publisher.key";
  testsupport::WriteFile(keyFile, keyText + "\n", 0600);

  auto r = ryxSign({"sign", "--key", keyFile, "--env", std::string(buildsettings::envString), "--version", kVersion,
                    "--platform", std::string(platform::Target().downloadPlatform), kSampleClient});
  ASSERT_EQ(r.status, 0) << r.err;
  auto h = headerLines(r.out);
  EXPECT_EQ(h["X-Goog-Meta-Hash-Sha256"], digest_);
  ASSERT_FALSE(h[sig::kSignatureHeaderName].empty()) << r.out;
  EXPECT_THAT(r.out, HasSubstr("gsutil -h 'x-goog-meta-hash-sha256:" + digest_ + "' -h 'x-goog-meta-signature-ed25519:" +
                               h[sig::kSignatureHeaderName] + "' cp '" + kSampleClient + "' 'gs://"));
  // The object path is environment, version, binary, platform, then syncclient.
  EXPECT_THAT(r.out, HasSubstr("/" + std::string(buildsettings::envString) + "/" + kVersion + "/binary/" +
                               std::string(platform::Target().downloadPlatform) + "/syncclient'\n"));
  // No twenty-character prefix of the secret key may appear in stdout or stderr.
  for (const std::string& text : {r.out, r.err}) EXPECT_EQ(text.find(keyText.substr(0, 20)), std::string::npos);

  // Serving ryx-sign's own header values closes the round trip: the signed launcher must verify
  // them and start the client.
  serve({{"X-Goog-Meta-Hash-Sha256", h["X-Goog-Meta-Hash-Sha256"]}, {sig::kSignatureHeaderName, h[sig::kSignatureHeaderName]}});
  expectStarted("signed by ryx-sign");
}

TEST(RyxSign, KeygenWritesAnOwnerOnlyKeyThatSigns) {
  testsupport::TempDir dir;
  const std::string keyFile = dir / "new.key";
  auto gen = ryxSign({"keygen", keyFile});
  ASSERT_EQ(gen.status, 0) << gen.err;
  struct stat st;
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  // Only the owner's read and write bits may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = testsupport::Lines(gen.out);
  ASSERT_EQ(lines.size(), 1u) << gen.out;
  auto keys = sig::ParsePublicKeys(lines[0]);
  // Stdout is exactly one line, the public key, in the same list form as the build setting.
  ASSERT_EQ(keys.size(), 1u) << "the printed key is a valid clientSigningKeys value: " << lines[0];
  // The key file's first line is the secret, and no prefix of it may be printed.
  const std::string secret = testsupport::Lines(testsupport::ReadFile(keyFile)).at(0);
  EXPECT_EQ(gen.out.find(secret.substr(0, 20)), std::string::npos);
  EXPECT_EQ(gen.err.find(secret.substr(0, 20)), std::string::npos);

  const std::string binary = dir / "client";
  testsupport::WriteFile(binary, "a client build\n", 0700);
  auto s = ryxSign({"sign", "--key", keyFile, "--env", "prod-oss", "--version", "9.9.9", "--platform", "darwin-amd64",
                    binary});
  ASSERT_EQ(s.status, 0) << s.err;
  auto h = headerLines(s.out);
  const std::string digest = testsupport::Sha256File(binary);
  EXPECT_EQ(h["X-Goog-Meta-Hash-Sha256"], digest);
  // Verifying with the printed key against the statement for the given arguments shows that
  // ryx-sign signed exactly this tuple and digest.
  EXPECT_EQ(sig::VerifyBase64(keys, sig::Statement("prod-oss", "9.9.9", "darwin-amd64", digest),
                              h[sig::kSignatureHeaderName])
                .outcome,
            sig::Outcome::Verified);

  // A second keygen never replaces a key.
  auto again = ryxSign({"keygen", keyFile});
  // keygen must fail on an existing file and leave its secret as it was.
  EXPECT_NE(again.status, 0);
  EXPECT_EQ(testsupport::Lines(testsupport::ReadFile(keyFile)).at(0), secret);
}

TEST(RyxSign, RefusesWhatWouldSignTheWrongThing) {
  testsupport::TempDir dir;
  const KeyPair first = fromSeed(0x11);
  const std::string keyFile = dir / "k";
  testsupport::WriteFile(keyFile, sig::EncodeBase64(first.sk, sizeof first.sk) + "\n", 0600);
  unsigned char damaged[sig::kSecretKeySize];
  std::copy(std::begin(first.sk), std::end(first.sk), damaged);
  // The stored public key no longer matches the seed, and ryx-sign must report the damage rather
  // than sign.
  damaged[40] ^= 1;  // the public half
  const std::string damagedFile = dir / "damaged";
  testsupport::WriteFile(damagedFile, sig::EncodeBase64(damaged, sizeof damaged) + "\n", 0600);
  const std::string binary = dir / "client";
  testsupport::WriteFile(binary, "x", 0700);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"unknown environment", {"--key", keyFile, "--env", "prod", "--version", "1", "--platform", "darwin-amd64"},
       "--env prod is not a known environment"},
      {"version with a line end", {"--key", keyFile, "--env", "prod-oss", "--version", "1\n2", "--platform", "darwin-amd64"},
       "--version must be one path segment"},
      {"version with a slash", {"--key", keyFile, "--env", "prod-oss", "--version", "1/2", "--platform", "darwin-amd64"},
       "--version must be one path segment"},
      {"unknown platform", {"--key", keyFile, "--env", "prod-oss", "--version", "1", "--platform", "darwin"},
       "--platform darwin is neither"},
      {"damaged key", {"--key", damagedFile, "--env", "prod-oss", "--version", "1", "--platform", "darwin-amd64"},
       "is damaged"},
      {"no key", {"--env", "prod-oss", "--version", "1", "--platform", "darwin-amd64"}, "--key is required"},
  };
  // Each case has one bad or missing option. It must fail with nothing on stdout and the given
  // message on stderr.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"sign"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The binary goes last, after the options.
    args.push_back(binary);
    auto r = ryxSign(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace kivo
