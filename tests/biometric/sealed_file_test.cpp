// The sealed password file: sealing and opening, its exact bytes, reading failures and
// the way it is written.
#include "biometric/flows/biometric.h"
#include "biometric/seal/sealed_file.h"
#include "test_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <variant>
#include <vector>

namespace tarsel {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kProduct = "Tarsel Wallet";
const SealParams kParams{kProduct, crypto::bytesOf(Biometric::salt)};

// One known device key, to check the file byte for byte against values worked out
// independently of this code.
constexpr char kDeviceScalar[] = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr char kDevicePoint[] =
    "0217e617f0b6443928278f96999e69a23a4f2c152bdf6d6cdf66e5b80282d4ed"
    "194a7debcb97712d2dda3ca85aa8765a56f45fc758599652f2897c65306e5794";
constexpr char kEphScalar[] = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr char kEphPoint[] =
    "d65a93977caa3d1b081852ff57a79e465f1660577304baead505dd3a48589cf3"
    "50185e895372df6221ea3a137557e473fddb6755f05bd507c3c533fce9c91285";
constexpr char kGoldenFile[] =
    R"({"box":"AQIDBAUGBwgJCgsMLqyyLTIrumfuAquC8FJwZihktCk5UKKwZDrFZ\/7LFtqw8LGWe82hVkG7+GQ=","created":1700000000,)"
    R"("eph":"1lqTl3yqPRsIGFL\/V6eeRl8WYFdzBLrq1QXdOkhYnPNQGF6JU3LfYiHqOhN1V+Rz\/dtnVfBb1QfDxTP86ckShQ==",)"
    R"("key":"+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/ZGV2aWNlLWtleQ==","kind":"touchid",)"
    R"("product":"Tarsel Wallet","version":1})";

crypto::Bytes fixedBlob() {
  crypto::Bytes blob;
  for (int i = 0; i < 8; ++i) blob.insert(blob.end(), {0xfb, 0xff, 0xbf});  // Base64 "+/+/"
  const std::string_view tail = "device-key";
  blob.insert(blob.end(), tail.begin(), tail.end());
  return blob;
}

// Stands in for the unlock service and its TPM keys: a software P-256 key that agrees
// only with the auth value it was made with, as a key in the TPM does, and a blob that
// does not read back is not usable. The blob carries the key itself (scalar, auth digest,
// check bytes), so that any instance (another process too) opens what another made.
class SoftService {
 public:
  SoftService() = default;
  // One known key under the blob fixedBlob(), for the byte-for-byte test.
  static SoftService fixed() {
    SoftService service;
    service.fixed_ = true;
    return service;
  }

  DeviceKeyPublic create(const SecretBytes& auth) {
    if (fixed_) {
      fixedAuth_ = SecretBytes::copyOf(auth.span());
      return DeviceKeyPublic{fixedBlob(), test::pointFromHex(kDevicePoint)};
    }
    const auto key = crypto::generateP256();
    const auto scalar = *crypto::privateScalar(key.get());
    crypto::Bytes blob(scalar.data(), scalar.data() + scalar.size());
    const auto digest = sha256(auth.span());
    blob.insert(blob.end(), digest.begin(), digest.end());
    const auto check = sha256(blob);
    blob.insert(blob.end(), check.begin(), check.begin() + 16);
    return DeviceKeyPublic{blob, *crypto::rawPublicKey(key.get())};
  }

  // What Open gives after the match: the shared X coordinate, or the reply of its refusal.
  Result<SecretBytes> shared(const crypto::Bytes& blob, const SecretBytes& auth, const crypto::RawPoint& eph) {
    crypto::PkeyPtr key;
    if (fixed_ && blob == fixedBlob()) {
      if (!(auth == fixedAuth_)) return Reply{failureReply("invalidated", kFingerprintMessage)};
      const auto point = test::pointFromHex(kDevicePoint);
      key = std::move(crypto::privateKeyFromScalar(test::fromHex(kDeviceScalar), &point)).value();
    } else {
      if (blob.size() != 80 || !std::equal(blob.begin() + 64, blob.end(), sha256({blob.data(), 64}).begin())) {
        return notUsableReply("the key blob is damaged or of an unknown version");
      }
      const auto digest = sha256(auth.span());
      if (!std::equal(digest.begin(), digest.end(), blob.begin() + 32)) {
        return Reply{failureReply("invalidated", kFingerprintMessage)};
      }
      key = std::move(crypto::privateKeyFromScalar(std::span(blob.data(), 32))).value();
    }
    auto peer = crypto::publicKeyFromRaw(eph);
    return std::move(crypto::agree(key.get(), peer.value().get())).value();
  }

 private:
  static crypto::Bytes sha256(std::span<const std::uint8_t> bytes) {
    crypto::Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
  }
  bool fixed_ = false;
  SecretBytes fixedAuth_;
};

// Enrolment's and unlock's steps, with the service's part played by SoftService.
Result<Done, SealFailure> sealSecret(SoftService& service, const SecretBytes& auth, std::span<const std::uint8_t> secret,
                                     const std::string& file, const SealParams& params, const SealSeams& seams = {}) {
  return sealSecret(service.create(auth), secret, file, params, seams);
}

Result<SecretBytes> openSealed(SoftService& service, const SecretBytes& auth, const std::optional<std::string>& file,
                               const SealParams& params) {
  auto sealed = loadSealed(file);
  if (!sealed) return std::move(sealed).error();
  auto shared = service.shared(sealed.value().key, auth, sealed.value().eph);
  if (!shared) return std::move(shared).error();
  return openSealed(std::move(shared).value(), sealed.value(), params);
}

Result<SecretBytes> checkSealedKey(SoftService& service, const SecretBytes& auth,
                                   const std::optional<std::string>& file, const SealParams& params) {
  auto sealed = loadSealed(file);
  if (!sealed) return std::move(sealed).error();
  auto shared = service.shared(sealed.value().key, auth, sealed.value().eph);
  if (!shared) return std::move(shared).error();
  return checkSealedKey(std::move(shared).value(), params);
}

SealSeams fixedSeams() {
  SealSeams seams;
  seams.ephemeralKey = [] {
    const auto point = test::pointFromHex(kEphPoint);
    auto key = crypto::privateKeyFromScalar(test::fromHex(kEphScalar), &point);
    return key ? std::move(key).value() : crypto::PkeyPtr();
  };
  seams.nonce = [] { return crypto::Nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}; };
  seams.clock = [] { return std::int64_t{1700000000}; };
  return seams;
}

nlohmann::json readJson(const std::string& path) { return nlohmann::json::parse(test::readText(path)); }

TEST(SealedFile, IsWrittenByteForByte) {
  TempDir dir;
  SoftService store = SoftService::fixed();
  const auto auth = test::authValue(7);
  const std::string file = dir.file("sealed.json");
  const auto sealed = sealSecret(store, auth, crypto::bytesOf("correct horse battery staple"), file, kParams,
                                 fixedSeams());
  ASSERT_TRUE(sealed.ok()) << sealed.error().description;
  EXPECT_EQ(test::readText(file), kGoldenFile);

  const auto opened = openSealed(store, auth, file, kParams);
  ASSERT_TRUE(opened.ok()) << opened.error().dict.dump();
  EXPECT_EQ(opened.value().view(), "correct horse battery staple");
}

class SoftSealing : public ::testing::Test {
 protected:
  std::string seal(std::string_view secret, const std::string& name = "sealed.json") {
    const std::string file = dir.file(name);
    const auto sealed = sealSecret(store, auth, crypto::bytesOf(secret), file, kParams);
    EXPECT_TRUE(sealed.ok()) << (sealed.ok() ? "" : sealed.error().description);
    return file;
  }

  TempDir dir;
  SoftService store;
  SecretBytes auth = test::authValue(0x5a);
};

TEST_F(SoftSealing, RoundTripsAndChecksTheKey) {
  const auto file = seal("pässwörd with \"quotes\" and / slashes");
  const auto opened = openSealed(store, auth, file, kParams);
  ASSERT_TRUE(opened.ok()) << opened.error().dict.dump();
  EXPECT_EQ(opened.value().view(), "pässwörd with \"quotes\" and / slashes");

  const auto checked = checkSealedKey(store, auth, file, kParams);
  ASSERT_TRUE(checked.ok()) << checked.error().dict.dump();
  EXPECT_EQ(checked.value().size(), 32U);

  const auto json = readJson(file);
  EXPECT_EQ(json.size(), 7U);
  EXPECT_EQ(json["version"], 1);
  EXPECT_EQ(json["kind"], "touchid");
  EXPECT_EQ(json["product"], "Tarsel Wallet");
  EXPECT_EQ(crypto::base64Decode(json["eph"].get<std::string>())->size(), 64U);
}

TEST_F(SoftSealing, EmptySecretMakesTheSmallestBox) {
  const auto file = seal("");
  const auto box = readJson(file)["box"].get<std::string>();
  EXPECT_EQ(box.size(), 40U);
  EXPECT_EQ(crypto::base64Decode(box)->size(), 28U);
  const auto opened = openSealed(store, auth, file, kParams);
  ASSERT_TRUE(opened.ok()) << opened.error().dict.dump();
  EXPECT_TRUE(opened.value().empty());
}

TEST_F(SoftSealing, EachSealingIsFresh) {
  const auto first = readJson(seal("same", "a.json"));
  const auto second = readJson(seal("same", "b.json"));
  EXPECT_NE(first["eph"], second["eph"]);
  EXPECT_NE(first["box"], second["box"]);
  EXPECT_NE(first["key"], second["key"]);
}

TEST_F(SoftSealing, FileIsPrivateCompactAndInNewFolders) {
  const std::string file = (dir.path() / "a" / "b" / "sealed.json").string();
  ASSERT_TRUE(sealSecret(store, auth, crypto::bytesOf("pw"), file, kParams).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  const auto text = test::readText(file);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(serialiseSealedRecord(nlohmann::json::parse(text)), text);  // compact, sorted, "\/"
  for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1)) {
    EXPECT_EQ(text[at - 1], '\\') << "unescaped slash at " << at;
  }
  // Nothing but the file is left in its folder: no temporary files.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path() / "a" / "b")) ++entries;
  EXPECT_EQ(entries, 1U);
}

TEST_F(SoftSealing, PermissionsAre0600WhateverTheUmask) {
  for (const mode_t mask : {0377, 0277, 0177, 0}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    const auto sealed = seal("pw");
    // The writer alone makes the file 0600 before it takes its name: no later chmod by
    // path, which would follow whatever the path names by then.
    const std::string written = dir.file("written");
    const auto plain = writeFileAtomically(written, "x");
    ::umask(old);
    ASSERT_TRUE(plain.ok()) << plain.error();
    for (const auto& file : {sealed, written}) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600U) << file;
    }
  }
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Everything left to read from an open descriptor.
std::string drain(int fd) {
  std::string out;
  char chunk[512];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

TEST_F(SoftSealing, ReplacesAnEarlierFileWithANewOne) {
  const auto file = seal("first");
  const auto before = test::readText(file);
  const auto inode = statOf(file).st_ino;
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);  // someone reading the old file
  ASSERT_GE(reader, 0);
  seal("second");
  EXPECT_NE(test::readText(file), before);
  const auto opened = openSealed(store, auth, file, kParams);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value().view(), "second");
  // Replaced, not rewritten in place: the path names another file, and the reader still
  // gets the old one whole.
  EXPECT_NE(statOf(file).st_ino, inode);
  EXPECT_EQ(drain(reader), before);
  ::close(reader);
}

// While it lives, files may grow to `bytes` only; writing past that fails with EFBIG
// instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldAction_ = ::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldAction_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t oldAction_ = SIG_DFL;
};

TEST_F(SoftSealing, AWriteThatFailsHalfWayLeavesTheEarlierFileWhole) {
  const auto file = seal("first");
  const auto before = test::readText(file);
  {
    const FileSizeLimit limit(before.size() / 2);
    const auto sealed = sealSecret(store, auth, crypto::bytesOf("second"), file, kParams);
    ASSERT_FALSE(sealed.ok());
  }
  EXPECT_EQ(test::readText(file), before);
  const auto opened = openSealed(store, auth, file, kParams);
  ASSERT_TRUE(opened.ok()) << opened.error().dict.dump();
  EXPECT_EQ(opened.value().view(), "first");
  std::size_t entries = 0;  // and the half-written copy is gone
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1U);
}

// The process killed at any moment of a sealing: the file is the old one or the new one,
// never torn, and nothing in the folder is ever readable by others.
TEST_F(SoftSealing, AKillAtAnyMomentLeavesTheOldOrTheNewFile) {
  const std::string file = seal("old");
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (int i = 0;; ++i) {
        const bool sealed = sealSecret(store, auth, crypto::bytesOf(i % 2 == 0 ? "new" : "old"), file, kParams).ok();
        const char mark = sealed ? '+' : '-';
        if (::write(progress[1], &mark, 1) != 1) ::_exit(1);
      }
    }
    ::close(progress[1]);
    char mark = 0;
    ASSERT_EQ(::read(progress[0], &mark, 1), 1);  // one whole sealing done
    EXPECT_EQ(mark, '+');
    // The kill lands at a different point of the next sealings each round.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 750));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto opened = openSealed(store, auth, file, kParams);
    ASSERT_TRUE(opened.ok()) << test::readText(file);
    EXPECT_TRUE(opened.value().view() == "old" || opened.value().view() == "new") << opened.value().view();
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0U) << entry.path();
    }
  }
}

TEST_F(SoftSealing, FailedWriteLeavesNoTraceAndSaysWhy) {
  const std::string target = dir.file("taken");
  fs::create_directories(fs::path(target) / "inside");  // a non-empty folder cannot be replaced
  const auto sealed = sealSecret(store, auth, crypto::bytesOf("pw"), target, kParams);
  ASSERT_FALSE(sealed.ok());
  EXPECT_NE(sealed.error().description.find(target), std::string::npos) << sealed.error().description;
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1U);

  const std::string underFile = dir.file("plain");
  test::writeText(underFile, "x");
  const auto nested = sealSecret(store, auth, crypto::bytesOf("pw"), underFile + "/sealed.json", kParams);
  ASSERT_FALSE(nested.ok());
  EXPECT_FALSE(nested.error().description.empty());
}

TEST(SealedFile, AServicePointOffTheCurveIsRefusedAndNothingIsWritten) {
  TempDir dir;
  crypto::RawPoint offCurve{};
  offCurve.fill(4);
  const auto sealed = sealSecret(DeviceKeyPublic{{1, 2, 3}, offCurve}, crypto::bytesOf("pw"), dir.file("s.json"), kParams);
  ASSERT_FALSE(sealed.ok());
  EXPECT_FALSE(sealed.error().description.empty());
  EXPECT_FALSE(fs::exists(dir.file("s.json")));
}

// --- reading, opening and checking ---

const std::string kNotUsablePrefix = "Fingerprint unlock no longer opens this: the sealed key is not usable (";
const std::string kNotUsableSuffix = "). Use the password, then turn fingerprint unlock on again in Settings.";

enum class Expect { opens, notEnrolled, notUsable, fingerprint };

struct ReadCase {
  const char* name;
  // Edits the sealed file's text (already parsed) or replaces it; nullopt removes the file.
  std::function<std::optional<std::string>(nlohmann::json&, const std::string& original)> edit;
  Expect expect;
  SealParams params = kParams;
  bool wrongAuth = false;
};

// Changes one bit of the decoded byte at `at` (negative: counted from the end).
std::string flipByte(const nlohmann::json& base64, std::ptrdiff_t at) {
  auto bytes = *crypto::base64Decode(base64.get<std::string>());
  const auto index = at >= 0 ? static_cast<std::size_t>(at) : bytes.size() - static_cast<std::size_t>(-at);
  bytes[index] ^= 0x01;
  return crypto::base64Encode(bytes);
}

std::optional<std::string> keep(nlohmann::json& j, const std::string&) { return j.dump(); }

constexpr std::uint8_t kOtherSalt[] = {'o', 't', 'h', 'e', 'r'};

const ReadCase kReadCases[] = {
    {"sealed_as_written", [](nlohmann::json&, const std::string& original) { return original; }, Expect::opens},
    {"missing_file", [](nlohmann::json&, const std::string&) { return std::nullopt; }, Expect::notEnrolled},
    {"not_json", [](nlohmann::json&, const std::string&) { return std::string("{\"key\":"); }, Expect::notEnrolled},
    {"empty_file", [](nlohmann::json&, const std::string&) { return std::string(); }, Expect::notEnrolled},
    {"array_at_top", [](nlohmann::json& j, const std::string&) { return nlohmann::json::array({j}).dump(); },
     Expect::notEnrolled},
    {"key_a_number", [](nlohmann::json& j, const std::string&) { j["key"] = 12; return j.dump(); },
     Expect::notEnrolled},
    {"eph_missing", [](nlohmann::json& j, const std::string&) { j.erase("eph"); return j.dump(); },
     Expect::notEnrolled},
    {"box_null", [](nlohmann::json& j, const std::string&) { j["box"] = nullptr; return j.dump(); },
     Expect::notEnrolled},
    {"base64_with_space",
     [](nlohmann::json& j, const std::string&) { j["box"] = j["box"].get<std::string>().insert(4, " "); return j.dump(); },
     Expect::notEnrolled},
    {"base64_with_line_break",
     [](nlohmann::json& j, const std::string&) { j["key"] = j["key"].get<std::string>().insert(8, "\n"); return j.dump(); },
     Expect::notEnrolled},
    {"box_under_28_bytes",
     [](nlohmann::json& j, const std::string&) { j["box"] = crypto::base64Encode(crypto::Bytes(27, 1)); return j.dump(); },
     Expect::notUsable},
    {"eph_no_curve_point",
     [](nlohmann::json& j, const std::string&) { j["eph"] = flipByte(j["eph"], -1); return j.dump(); },
     Expect::notUsable},
    {"eph_wrong_length",
     [](nlohmann::json& j, const std::string&) { j["eph"] = crypto::base64Encode(crypto::Bytes(65, 4)); return j.dump(); },
     Expect::notUsable},
    {"key_blob_damaged",
     [](nlohmann::json& j, const std::string&) { j["key"] = flipByte(j["key"], -20); return j.dump(); },
     Expect::notUsable},
    {"ciphertext_byte_changed",
     [](nlohmann::json& j, const std::string&) { j["box"] = flipByte(j["box"], -17); return j.dump(); },
     Expect::fingerprint},
    {"tag_byte_changed",
     [](nlohmann::json& j, const std::string&) { j["box"] = flipByte(j["box"], -1); return j.dump(); },
     Expect::fingerprint},
    {"nonce_byte_changed",
     [](nlohmann::json& j, const std::string&) { j["box"] = flipByte(j["box"], 0); return j.dump(); },
     Expect::fingerprint},
    {"eph_another_valid_key",
     [](nlohmann::json& j, const std::string&) {
       j["eph"] = crypto::base64Encode(*crypto::rawPublicKey(crypto::generateP256().get()));
       return j.dump();
     },
     Expect::fingerprint},
    {"opened_as_another_product", keep, Expect::fingerprint, SealParams{"Other Wallet", crypto::bytesOf(Biometric::salt)}},
    {"opened_with_another_salt", keep, Expect::fingerprint, SealParams{kProduct, kOtherSalt}},
    {"another_finger_set", keep, Expect::fingerprint, kParams, /*wrongAuth=*/true},
    {"only_key_eph_box",
     [](nlohmann::json& j, const std::string&) {
       for (const char* name : {"version", "kind", "product", "created"}) j.erase(name);
       return j.dump();
     },
     Expect::opens},
    {"product_member_edited",
     [](nlohmann::json& j, const std::string&) { j["product"] = "Something Else"; j["extra"] = true; return j.dump(); },
     Expect::opens},
    {"slashes_unescaped", keep, Expect::opens},  // nlohmann writes "/" as is
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SealedReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SealedReading, GivesTheRightReply) {
  const auto& c = GetParam();
  TempDir dir;
  SoftService store;
  const auto auth = test::authValue(3);
  const std::string file = dir.file("sealed.json");
  // A secret whose box and keys hold enough bytes that "/" shows up in the Base64; the
  // bytes are random, so once in a few thousand sealings it does not: seal again then.
  std::string original;
  for (int attempt = 0; attempt < 20 && original.find("\\/") == std::string::npos; ++attempt) {
    ASSERT_TRUE(sealSecret(store, auth, crypto::bytesOf(std::string(200, '?')), file, kParams).ok());
    original = test::readText(file);
  }
  ASSERT_NE(original.find("\\/"), std::string::npos);
  auto json = nlohmann::json::parse(original);
  const auto edited = c.edit(json, original);
  if (edited) {
    test::writeText(file, *edited);
  } else {
    fs::remove(file);
  }

  const auto useAuth = c.wrongAuth ? test::authValue(4) : test::authValue(3);
  const auto opened = openSealed(store, useAuth, file, c.params);
  const auto checked = checkSealedKey(store, useAuth, file, c.params);
  switch (c.expect) {
    case Expect::opens:
      ASSERT_TRUE(opened.ok()) << opened.error().dict.dump();
      EXPECT_EQ(opened.value().view(), std::string(200, '?'));
      EXPECT_TRUE(checked.ok());
      return;
    case Expect::notEnrolled:
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().dict, failureReply("not_enrolled", kNotEnrolledMessage));
      break;
    case Expect::notUsable: {
      ASSERT_FALSE(opened.ok());
      const auto& reply = opened.error().dict;
      EXPECT_EQ(reply.size(), 3U);
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["code"], "invalidated");
      const auto message = reply["message"].get<std::string>();
      ASSERT_GT(message.size(), kNotUsablePrefix.size() + kNotUsableSuffix.size()) << message;  // a description
      EXPECT_EQ(message.substr(0, kNotUsablePrefix.size()), kNotUsablePrefix);
      EXPECT_EQ(message.substr(message.size() - kNotUsableSuffix.size()), kNotUsableSuffix);
      break;
    }
    case Expect::fingerprint:
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().dict, failureReply("invalidated", kFingerprintMessage));
      break;
  }
  // The key check reads the same way but never opens the box, so it notices no change to
  // the box, the product or the salt: only what stops reading or key agreement.
  const bool checkFails = c.expect != Expect::fingerprint || c.wrongAuth;
  EXPECT_EQ(checked.ok(), !checkFails) << c.name;
  if (!checked.ok() && c.expect != Expect::fingerprint) {
    EXPECT_EQ(checked.error().dict, opened.error().dict);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SealedReading, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SealedFile, NoFileNamedOrADirectoryIsNotEnrolled) {
  TempDir dir;
  SoftService store;
  const auto expected = failureReply("not_enrolled", kNotEnrolledMessage);
  const auto none = openSealed(store, test::authValue(1), std::nullopt, kParams);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().dict, expected);
  const auto folder = openSealed(store, test::authValue(1), dir.path().string(), kParams);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().dict, expected);
  EXPECT_TRUE(sealedFilePresent(dir.path().string()));
  EXPECT_FALSE(sealedFilePresent(dir.file("nothing")));
  EXPECT_FALSE(sealedFilePresent(std::nullopt));
}

// Anything at the path but a regular file reads as a file that cannot be read, at once: a
// FIFO must not block the biometric queue, and a final symlink is not followed.
TEST(SealedFile, OnlyARegularFileIsRead) {
  TempDir dir;
  SoftService store;
  const auto auth = test::authValue(3);
  const std::string real = dir.file("real.json");
  ASSERT_TRUE(sealSecret(store, auth, crypto::bytesOf("pw"), real, kParams).ok());
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  std::vector<int> heldOpen;
  const Case cases[] = {
      {"fifo", [&](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      // A FIFO that holds a valid sealed file's bytes and whose writer has closed: it reads
      // to a clean end of file, so only the check of the file's kind keeps it out.
      {"fifo_holding_a_sealed_files_bytes",
       [&](const std::string& at) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         const int keeper = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);  // keeps the bytes in the pipe
         ASSERT_GE(keeper, 0);
         heldOpen.push_back(keeper);
         const int writer = ::open(at.c_str(), O_WRONLY | O_NONBLOCK);
         ASSERT_GE(writer, 0);
         const std::string bytes = test::readText(real);
         ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
         ::close(writer);
       }},
      {"symlink_to_a_sealed_file", [&](const std::string& at) { fs::create_symlink(real, at); }},
      {"symlink_to_a_fifo", [&](const std::string& at) { fs::create_symlink(fifo, at); }},
      {"character_device", [&](const std::string& at) { fs::create_symlink("/dev/zero", at); }},
  };
  const auto expected = failureReply("not_enrolled", kNotEnrolledMessage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string("case-") + c.name);
    c.make(path);
    auto reading = std::async(std::launch::async, [&] { return openSealed(store, auth, path, kParams); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the blocked reader so the test can end and say so.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      const int writer2 = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      reading.wait();
      if (writer >= 0) ::close(writer);
      if (writer2 >= 0) ::close(writer2);
      ADD_FAILURE() << "reading blocked";
      continue;
    }
    const auto opened = reading.get();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().dict, expected);
  }
  for (const int fd : heldOpen) ::close(fd);
}

}  // namespace
}  // namespace tarsel
