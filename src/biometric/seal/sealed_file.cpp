/*
 * Seals a secret into a JSON file and opens it again. Sealing agrees a shared secret between an
 * ephemeral P-256 key and the device key's public point, derives the box key with deriveBoxKey,
 * seals the secret, and writes the record through serialiseSealedRecord and writeFileAtomically.
 * Opening runs the other way: readSealedFile parses the text into three decoded members,
 * loadSealed checks the ephemeral point and the box length, and openSealed derives the same box
 * key from the shared secret the device key produced and opens the box. Each shared secret and box
 * key is wiped once it has been used.
 */
#include "biometric/seal/sealed_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace tarsel {
namespace {

// A real sealed file is well under a kilobyte; anything far larger is not one, and is not
// worth reading into memory.
constexpr std::size_t kMaxFileSize = 1 << 20;

// A file that is absent, unreadable or malformed is answered as not enrolled; a key that no longer
// opens the box is answered as invalidated.
Reply notEnrolled() { return Reply{failureReply("not_enrolled", kNotEnrolledMessage)}; }
Reply fingerprintChanged() { return Reply{failureReply("invalidated", kFingerprintMessage)}; }

// The errno is passed in rather than read here, because calls made after the failure, such as
// unlink, may change it.
std::string errnoText(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Returns nullopt on any failure: open, fstat, a non-regular file, a read error other than EINTR,
// or text past the cap. The cap is checked after each append, so a file of exactly 1048576 bytes
// is read whole and one byte more is refused.
std::optional<std::string> readWholeFile(const std::string& path) {
  // Whatever sits at the path is opened without waiting (a FIFO would block the open for
  // ever) and without following a final symlink; only a regular file is read.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxFileSize) return std::nullopt;
  }
  return text;
}

// Loops because write may take only part of the bytes: 10 of 30 written leaves 20 for the next
// call. A return of 0 counts as failure so the loop cannot spin for ever.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Takes the shared secret by value and wipes it on every path. Only a shared secret of exactly
// kKeySize bytes counts: one of any other length still goes through HKDF, but its key is not
// returned and the answer is fingerprint changed.
Result<SecretBytes> derive(SecretBytes shared, const SealParams& params) {
  const bool whole = shared.size() == crypto::kKeySize;
  auto boxKey = deriveBoxKey(shared.span(), params);
  shared.wipe();
  // A derivation failure is no key-agreement failure, but it leaves nothing to open with
  // either, and the user's way out is the same.
  if (!boxKey || !whole) return fingerprintChanged();
  return std::move(boxKey).value();
}

}  // namespace

Reply notUsableReply(std::string_view description) {
  std::string message(fingerprint_text::kKeyNotUsable);
  message += description;
  message += fingerprint_text::kKeyNotUsableEnd;
  return Reply{failureReply("invalidated", message)};
}

// stat follows symlinks, so a dangling symlink counts as absent; an empty path is false just like
// no path.
bool sealedFilePresent(const std::optional<std::string>& file) {
  struct stat st {};
  return file && !file->empty() && ::stat(file->c_str(), &st) == 0;
}

// Parsing never throws: bad syntax yields a value that is not an object and so answers not
// enrolled. Members are taken as key, eph, box, and the first that is missing or not a string ends
// the parse; other members are ignored.
Result<SealedFileBytes> parseSealedFile(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return notEnrolled();
  const auto member = [&json](const char* name) -> std::optional<crypto::Bytes> {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return crypto::base64Decode(it->get_ref<const std::string&>());
  };
  auto key = member("key");
  if (!key) return notEnrolled();
  auto eph = member("eph");
  if (!eph) return notEnrolled();
  auto box = member("box");
  if (!box) return notEnrolled();
  return SealedFileBytes{std::move(*key), std::move(*eph), std::move(*box)};
}

Result<SealedFileBytes> readSealedFile(const std::optional<std::string>& file) {
  if (!file || file->empty()) return notEnrolled();
  const auto text = readWholeFile(*file);
  if (!text) return notEnrolled();
  return parseSealedFile(*text);
}

// Only the ephemeral point and the box length are checked here; a box shorter than kBoxOverhead
// cannot hold a nonce and tag, so it is refused before any key is derived.
Result<Sealed> loadSealed(const SealedFileBytes& bytes) {
  auto eph = crypto::publicKeyFromRaw(bytes.eph);
  if (!eph) return notUsableReply(eph.error());
  if (bytes.box.size() < crypto::kBoxOverhead) {
    return notUsableReply("the sealed box is " + std::to_string(bytes.box.size()) + " bytes, fewer than 28");
  }
  Sealed sealed;
  sealed.key = bytes.key;
  std::copy(bytes.eph.begin(), bytes.eph.end(), sealed.eph.begin());
  sealed.box = bytes.box;
  return sealed;
}

Result<Sealed> loadSealed(const std::optional<std::string>& file) {
  auto bytes = readSealedFile(file);
  if (!bytes) return std::move(bytes).error();
  return loadSealed(bytes.value());
}

// derive consumes and wipes the shared secret. The box key is wiped whether or not the open
// succeeds, and a box that will not open under it answers fingerprint changed.
Result<SecretBytes> openSealed(SecretBytes shared, const Sealed& sealed, const SealParams& params) {
  auto boxKey = derive(std::move(shared), params);
  if (!boxKey) return std::move(boxKey).error();
  auto secret = crypto::openBox(boxKey.value(), sealed.box);
  boxKey.value().wipe();
  if (!secret) return fingerprintChanged();
  return std::move(secret).value();
}

Result<SecretBytes> checkSealedKey(SecretBytes shared, const SealParams& params) {
  return derive(std::move(shared), params);
}

Result<SecretBytes, std::string> deriveBoxKey(std::span<const std::uint8_t> sharedSecret, const SealParams& params) {
  return crypto::hkdfSha256(sharedSecret, params.salt, crypto::bytesOf(params.product), crypto::kKeySize);
}

// The escaped form decodes back to a plain slash, so the JSON value is unchanged: a Base64 member
// ab/c is written as ab\/c. dump() throws on a string holding invalid UTF-8, which sealSecret
// catches.
std::string serialiseSealedRecord(const nlohmann::json& record) {
  // nlohmann keeps object keys sorted; a "/" can only occur inside a string, so every one
  // in the text is escaped the way the file has always been written.
  const std::string compact = record.dump();
  std::string out;
  out.reserve(compact.size() + 16);
  for (const char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// The temporary file sits in the target's folder so the rename stays on one file system and
// replaces the target in one step. A path with no folder part uses the current directory.
Result<Done, std::string> writeFileAtomically(const std::string& path, std::string_view bytes) {
  const std::filesystem::path target(path);
  std::string folder = target.parent_path().string();
  if (folder.empty()) folder = ".";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return errnoText("could not create the folder", folder, errno);

  std::string temp = (std::filesystem::path(folder) / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp opens with O_CREAT|O_EXCL and mode 0600.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return errnoText("could not create a file in", folder, errno);
  // Keeps errno before unlink can change it, and removes the temporary so a failed write leaves no
  // stray file behind.
  const auto fail = [&temp](std::string_view what) {
    const int err = errno;
    ::unlink(temp.c_str());
    return errnoText(what, temp, err);
  };
  // mkostemp made it 0600 less the umask; set the mode on this very file (never on whatever
  // the path names later) before it takes the path.
  if (::fchmod(fd.get(), 0600) != 0) return fail("could not set the permissions of");
  if (!writeAll(fd.get(), bytes)) return fail("could not write");
  if (::fsync(fd.get()) != 0) return fail("could not sync");
  // Closed by hand through release() so that a close error, which can report a failed write, is
  // seen; the Fd then has nothing left to close.
  if (::close(fd.release()) != 0) return fail("could not close");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return errnoText("could not replace", path, err);
  }
  // The rename itself lasts only once the folder is on disk too.
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return Done{};
}

// Each seam, when set, replaces the random ephemeral key, the random nonce or the system clock.
// The shared secret is wiped right after derivation and the box key right after sealing, before
// any later step can fail. The file is first touched by writeFileAtomically, once the record is
// complete.
Result<Done, SealFailure> sealSecret(const DeviceKeyPublic& device, std::span<const std::uint8_t> secret,
                                     const std::string& file, const SealParams& params, const SealSeams& seams) {
  const auto refused = [](std::string description) { return SealFailure{std::move(description)}; };
  crypto::PkeyPtr ephemeral = seams.ephemeralKey ? seams.ephemeralKey() : crypto::generateP256();
  const auto ephPoint = ephemeral ? crypto::rawPublicKey(ephemeral.get()) : std::nullopt;
  if (!ephPoint) return refused(crypto::takeOpenSSLError("no ephemeral P-256 key"));
  auto devicePublic = crypto::publicKeyFromRaw(device.point);
  if (!devicePublic) return refused(devicePublic.error());
  auto shared = crypto::agree(ephemeral.get(), devicePublic.value().get());
  if (!shared) return refused(shared.error());
  auto boxKey = deriveBoxKey(shared.value().span(), params);
  shared.value().wipe();
  if (!boxKey) return refused(boxKey.error());
  const auto nonce = seams.nonce ? seams.nonce() : crypto::randomNonce();
  if (!nonce) return refused("no random bytes for the nonce");
  auto box = crypto::sealBox(boxKey.value(), *nonce, secret);
  boxKey.value().wipe();
  if (!box) return refused(box.error());

  const std::int64_t created =
      seams.clock ? seams.clock()
                  : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                        .count();
  nlohmann::json record = {
      {"version", 1},
      {"kind", kFingerprintKind},
      {"product", std::string(params.product)},
      {"created", created},
      {"key", crypto::base64Encode(device.blob)},
      {"eph", crypto::base64Encode(*ephPoint)},
      {"box", crypto::base64Encode(box.value())},
  };
  std::string text;
  try {
    text = serialiseSealedRecord(record);
  } catch (const nlohmann::json::exception& e) {
    return refused(e.what());
  }
  auto written = writeFileAtomically(file, text);
  if (!written) return refused(written.error());
  return Done{};
}

}  // namespace tarsel
