// The sealing primitives over OpenSSL 3: P-256 key agreement, HKDF-SHA256, AES-256-GCM in
// the combined form (nonce, ciphertext, tag) and strict Base64.
#pragma once

#include "biometric/base/reply.h"
#include "biometric/base/secret.h"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::crypto {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

using Bytes = std::vector<std::uint8_t>;
using RawPoint = std::array<std::uint8_t, 64>;  // X then Y, big-endian, no format byte
using Nonce = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kBoxOverhead = kNonceSize + kTagSize;
inline constexpr std::size_t kKeySize = 32;

inline std::span<const std::uint8_t> bytesOf(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The newest OpenSSL error queue entry as text (and the queue emptied), or `fallback`.
std::string takeOpenSSLError(std::string_view fallback);

// A fresh P-256 key pair; nullptr when OpenSSL refuses.
PkeyPtr generateP256();
// The public point of a P-256 key in raw form.
std::optional<RawPoint> rawPublicKey(EVP_PKEY* key);
// A P-256 public key from its raw form; the error text when the bytes are no curve point.
Result<PkeyPtr, std::string> publicKeyFromRaw(std::span<const std::uint8_t> raw);
// A P-256 private key from its 32-byte scalar and, when given, its public point (checked
// to belong to the scalar). Without the point the key serves key agreement only.
Result<PkeyPtr, std::string> privateKeyFromScalar(std::span<const std::uint8_t> scalar,
                                                  const RawPoint* publicPoint = nullptr);
// The 32-byte big-endian private scalar.
std::optional<SecretBytes> privateScalar(EVP_PKEY* key);
// ECDH: the X coordinate of the shared point.
Result<SecretBytes, std::string> agree(EVP_PKEY* privateKey, EVP_PKEY* peerPublic);

// RFC 5869 HKDF-SHA256, extract then expand.
Result<SecretBytes, std::string> hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                            std::span<const std::uint8_t> info, std::size_t length);

// AES-256-GCM, no additional data, 16-byte tag. The result is nonce ‖ ciphertext ‖ tag.
Result<Bytes, std::string> sealBox(const SecretBytes& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext);
// Opens a combined box; an error when the box is too short or the tag does not verify.
Result<SecretBytes, std::string> openBox(const SecretBytes& key, std::span<const std::uint8_t> combined);

// 12 random bytes; none when the random generator fails.
std::optional<Nonce> randomNonce();

// RFC 4648 standard alphabet with padding, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Strict: the length is a multiple of four, every character is of the alphabet, and "="
// appears only as the last one or two. Anything else (whitespace included) is no Base64.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace tarsel::crypto
