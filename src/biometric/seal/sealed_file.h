// The sealed password file: the wallet password (or the marker text) in an AES-256-GCM
// box whose key only the device-bound key can derive again, through P-256 key agreement
// with an ephemeral key and HKDF-SHA256. The device key lives in the unlock service's
// TPM: this side seals against its public point and opens with the shared X coordinate
// the service returns after a match. One compact JSON object on disk:
//   {"box":B64,"created":secs,"eph":B64,"key":B64,"kind":"touchid","product":P,"version":1}
// with every "/" written as "\/". Only key, eph and box are ever read back.
#pragma once

#include "biometric/seal/crypto.h"
#include "biometric/base/fingerprint_texts.h"
#include "biometric/base/reply.h"
#include "biometric/base/secret.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarsel {

// Both are part of the file format: a file opens only where they are the same bytes.
struct SealParams {
  std::string_view product;             // HKDF info, as UTF-8 bytes
  std::span<const std::uint8_t> salt;   // HKDF salt
};

// The file's three members, Base64-decoded but not yet turned into keys.
struct SealedFileBytes {
  crypto::Bytes key;
  crypto::Bytes eph;
  crypto::Bytes box;
};

// The in-memory form of a sealed file, ready to open: the key blob goes to the unlock
// service with the ephemeral point, the box stays here.
struct Sealed {
  crypto::Bytes key;           // the device key's blob, judged by the service
  crypto::RawPoint eph{};      // the ephemeral public key, checked to be a P-256 point
  crypto::Bytes box;           // nonce ‖ ciphertext ‖ tag, at least 28 bytes
};

// A new device key as the service hands it over: what the file keeps, and the public point
// to seal against.
struct DeviceKeyPublic {
  crypto::Bytes blob;
  crypto::RawPoint point{};
};

inline constexpr Text kNotEnrolledMessage = fingerprint_text::kSealedFileUnreadable;
inline constexpr Text kFingerprintMessage = fingerprint_text::kFingersChanged;
// code "invalidated", "the sealed key is not usable (" + description + ")" wording
Reply notUsableReply(std::string_view description);

// True when anything (a directory too) exists at the path; absent path: false.
bool sealedFilePresent(const std::optional<std::string>& file);

// JSON text → the three members (not_enrolled reply on any fault).
Result<SealedFileBytes> parseSealedFile(std::string_view text);
// Reads and parses the named file (not_enrolled reply when none is named or it cannot be
// read: also when the path is a symlink, a FIFO or anything else but a regular file).
Result<SealedFileBytes> readSealedFile(const std::optional<std::string>& file);

// Reading: the file, then the ephemeral public key and the box (the key blob is the
// service's to judge).
Result<Sealed> loadSealed(const std::optional<std::string>& file);
Result<Sealed> loadSealed(const SealedFileBytes& bytes);
// With the shared X coordinate of the file's key and ephemeral point: box key, AES-GCM
// open. The shared secret is wiped once used.
Result<SecretBytes> openSealed(SecretBytes shared, const Sealed& sealed, const SealParams& params);
// The box key alone, without opening the box: proves the key still works.
Result<SecretBytes> checkSealedKey(SecretBytes shared, const SealParams& params);

// HKDF-SHA256 of the shared secret with the salt and the product as info: 32 bytes.
Result<SecretBytes, std::string> deriveBoxKey(std::span<const std::uint8_t> sharedSecret, const SealParams& params);

// Any step of sealing: agreement, sealing, writing.
struct SealFailure {
  std::string description;
};

// Fixed ephemeral key, nonce and clock, for tests that check the file byte for byte.
struct SealSeams {
  std::function<crypto::PkeyPtr()> ephemeralKey;
  std::function<std::optional<crypto::Nonce>()> nonce;
  std::function<std::int64_t()> clock;  // seconds since 1970
};

// Seals the secret against the new device key's public point and writes the file: parent
// folders made as needed, the file replaced atomically, permissions 0600. A failure
// before the replacement leaves an earlier file as it was.
Result<Done, SealFailure> sealSecret(const DeviceKeyPublic& device, std::span<const std::uint8_t> secret,
                                     const std::string& file, const SealParams& params, const SealSeams& seams = {});

// Compact, keys sorted, every "/" escaped.
std::string serialiseSealedRecord(const nlohmann::json& record);

// Writes through a 0600 temporary file in the same folder (never readable by others, even
// for a moment, and 0600 whatever the umask), synced, then renamed over the path. Creates
// missing parent folders (0700).
Result<Done, std::string> writeFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace tarsel
