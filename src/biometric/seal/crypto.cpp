/*
 * Implements the sealing primitives on OpenSSL 3's parameter-based key API. Keys are assembled
 * from a group name plus a point or scalar and imported through fromData. agree yields the 32-byte
 * X coordinate that hkdfSha256 can stretch into a box key. sealBox and openBox keep the 12-byte
 * nonce in front and the 16-byte tag behind the ciphertext. OpenSSL handles are owned by
 * unique_ptrs with matching free functions, so early returns release them. Failures become text
 * through takeOpenSSLError, which also empties the error queue.
 */
#include "biometric/seal/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarsel::crypto {
namespace {

// One deleter per OpenSSL handle type, so every early return below frees whatever was allocated so
// far.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct CipherFree {
  void operator()(EVP_CIPHER* p) const noexcept { EVP_CIPHER_free(p); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
struct KdfFree {
  void operator()(EVP_KDF* p) const noexcept { EVP_KDF_free(p); }
};
using KdfPtr = std::unique_ptr<EVP_KDF, KdfFree>;
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
};
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
};
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
// BN_clear_free wipes the digits before freeing; these BIGNUMs hold private scalars.
struct BnClearFree {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

// OpenSSL's name for the curve that generateP256 requests as "P-256"; keys imported from raw bytes
// name it as their group.
constexpr char kGroup[] = "prime256v1";

// Turns a filled builder into an EC key. `selection` says whether a public key alone or a full
// pair is expected, and `what` is the error text when OpenSSL queued none.
Result<PkeyPtr, std::string> fromData(OSSL_PARAM_BLD* bld, int selection, std::string_view what) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return takeOpenSSLError(what);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 || EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) {
    return takeOpenSSLError(what);
  }
  return PkeyPtr(raw);
}

// Index in the standard Base64 alphabet: A–Z are 0–25, a–z 26–51, digits 52–61, '+' 62 and '/' 63.
// Anything else returns -1, '=' included, which base64Decode handles itself.
int b64Value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string takeOpenSSLError(std::string_view fallback) {
  // Only the newest entry is read. The clear below drops the rest with it, so no later call
  // reports an error left over from this one.
  const unsigned long err = ERR_peek_last_error();
  std::string text;
  if (err != 0) {
    // Some codes have no registered reason string; the full formatted code stands in then.
    const char* reason = ERR_reason_error_string(err);
    if (reason != nullptr) {
      text = reason;
    } else {
      std::array<char, 256> buf{};
      ERR_error_string_n(err, buf.data(), buf.size());
      text = buf.data();
    }
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

PkeyPtr generateP256() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::optional<RawPoint> rawPublicKey(EVP_PKEY* key) {
  // Uncompressed encoding: the format byte 0x04, then 32-byte X and 32-byte Y, 65 bytes in all. A
  // 33-byte compressed point fails the length check.
  std::array<std::uint8_t, 65> octets{};
  std::size_t length = 0;
  if (key == nullptr ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size(), &length) != 1 ||
      length != octets.size() || octets[0] != 0x04) {
    ERR_clear_error();
    return std::nullopt;
  }
  RawPoint raw{};
  std::copy(octets.begin() + 1, octets.end(), raw.begin());
  return raw;
}

Result<PkeyPtr, std::string> publicKeyFromRaw(std::span<const std::uint8_t> raw) {
  // Exactly 64 bytes: a 65-byte point that still carries its 0x04 prefix is refused here.
  if (raw.size() != 64) return std::string("the public key is not 64 bytes but ") + std::to_string(raw.size());
  std::array<std::uint8_t, 65> octets{};
  octets[0] = 0x04;
  std::copy(raw.begin(), raw.end(), octets.begin() + 1);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size()) != 1) {
    return takeOpenSSLError("the public key could not be built");
  }
  return fromData(bld.get(), EVP_PKEY_PUBLIC_KEY, "the public key is not a P-256 point");
}

Result<PkeyPtr, std::string> privateKeyFromScalar(std::span<const std::uint8_t> scalar, const RawPoint* publicPoint) {
  if (scalar.size() != 32) return std::string("the private key is not 32 bytes");
  // The scalar lives on the secure heap; BN_bin2bn reads the 32 bytes as big-endian.
  BnPtr bn(BN_secure_new());
  if (!bn || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), bn.get()) == nullptr) {
    return takeOpenSSLError("the private key could not be built");
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bn.get()) != 1) {
    return takeOpenSSLError("the private key could not be built");
  }
  std::array<std::uint8_t, 65> octets{};
  if (publicPoint != nullptr) {
    octets[0] = 0x04;
    std::copy(publicPoint->begin(), publicPoint->end(), octets.begin() + 1);
    if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size()) != 1) {
      return takeOpenSSLError("the private key could not be built");
    }
  }
  // On failure `key` tests false, so the pairwise check is skipped and the import error is
  // returned.
  auto key = fromData(bld.get(), EVP_PKEY_KEYPAIR, "the private key is not a P-256 scalar");
  if (key && publicPoint != nullptr) {
    // The two halves must belong together, or agreement would use a point nobody holds.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.value().get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
      return takeOpenSSLError("the public point does not belong to the private key");
    }
  }
  return key;
}

std::optional<SecretBytes> privateScalar(EVP_PKEY* key) {
  BIGNUM* raw = nullptr;
  // get_bn_param allocates a fresh BIGNUM, which BnPtr then owns and clear-frees.
  if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  BnPtr bn(raw);
  SecretBytes out(32);
  // Left-pads with zeros, so a scalar whose top byte is zero still gives 32 bytes; a value needing
  // more than 32 fails.
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) != 32) return std::nullopt;
  return out;
}

Result<SecretBytes, std::string> agree(EVP_PKEY* privateKey, EVP_PKEY* peerPublic) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  std::size_t length = 0;
  // validate_peer = 1 has OpenSSL check the peer key. The first derive, with no buffer, only
  // reports the length, which must be 32 for P-256 before any buffer is made.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peerPublic, 1) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0 || length != 32) {
    return takeOpenSSLError("the key agreement failed");
  }
  SecretBytes shared(length);
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) <= 0 || length != 32) {
    return takeOpenSSLError("the key agreement failed");
  }
  return shared;
}

Result<SecretBytes, std::string> hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                            std::span<const std::uint8_t> info, std::size_t length) {
  // Fetched by name; a failed fetch leaves ctx null and ends in the same error.
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return takeOpenSSLError("HKDF is not available");
  // OSSL_PARAM wants non-const pointers; the KDF only reads them.
  char digest[] = "SHA256";
  // Five slots: digest, key, optional salt, optional info and the end marker, so both optional
  // entries always fit.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  // An absent salt is HashLen zeros, which is what RFC 5869 makes of an empty one.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  // HKDF-SHA256 can expand to at most 255 × 32 = 8160 bytes; a larger length fails in
  // EVP_KDF_derive.
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) <= 0) return takeOpenSSLError("HKDF failed");
  return out;
}

Result<Bytes, std::string> sealBox(const SecretBytes& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext) {
  if (key.size() != kKeySize) return std::string("the box key is not 32 bytes");
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Sized before encrypting: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes, with the nonce at
  // 0–11, ciphertext at 12–16 and tag at 17–32.
  Bytes combined(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), combined.begin());
  int written = 0;
  int finalWritten = 0;
  // Empty plaintext skips the update call. GCM adds no padding, so written plus finalWritten must
  // equal the plaintext size, and the tag is read only after Final.
  if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce.data(), nullptr) != 1 ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), combined.data() + kNonceSize, &written, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), combined.data() + kNonceSize + written, &finalWritten) != 1 ||
      static_cast<std::size_t>(written + finalWritten) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          combined.data() + kNonceSize + plaintext.size()) != 1) {
    return takeOpenSSLError("AES-GCM sealing failed");
  }
  return combined;
}

Result<SecretBytes, std::string> openBox(const SecretBytes& key, std::span<const std::uint8_t> combined) {
  if (key.size() != kKeySize) return std::string("the box key is not 32 bytes");
  // kBoxOverhead is 28, so a box of exactly 28 bytes holds an empty message.
  if (combined.size() < kBoxOverhead) return std::string("the sealed box is shorter than 28 bytes");
  const auto nonce = combined.first(kNonceSize);
  // Everything between nonce and tag: a 33-byte box yields 5 bytes of ciphertext.
  const auto ciphertext = combined.subspan(kNonceSize, combined.size() - kBoxOverhead);
  const auto tag = combined.last(kTagSize);
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // One spare byte so the final call always has somewhere to point, even for no text.
  SecretBytes plain(ciphertext.size() + 1);
  int written = 0;
  int finalWritten = 0;
  // The expected tag must be set before DecryptFinal, where GCM compares it. A wrong key, nonce or
  // tag all fail there alike and give the same message.
  if (!cipher || !ctx || EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce.data(), nullptr) != 1 ||
      (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext.data(),
                                                static_cast<int>(ciphertext.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &finalWritten) <= 0) {
    // Bytes decrypted before the tag check failed are wiped and never returned.
    plain.wipe();
    ERR_clear_error();
    return std::string("the box did not open: authentication failed");
  }
  // Drops the spare byte, leaving exactly the plaintext length.
  plain.shrink(ciphertext.size());
  return plain;
}

std::optional<Nonce> randomNonce() {
  Nonce nonce{};
  // Never seal under a predictable nonce: without randomness there is no sealing.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return nonce;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  // Four characters for every started group of three bytes, padding included: 5 bytes need 4 × (7
  // / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // The length must be a multiple of four; the empty string passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Two padding characters when the last two are '=', otherwise one; only those positions of the
  // final group may hold '='.
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v = b64Value(c);
      if (v < 0) {
        // '=' counts as zero bits, and only in the final group's last `padding` positions; any
        // other character outside the alphabet fails the whole decode.
        if (!(last && c == '=' && j >= 4 - padding)) return std::nullopt;
        v = 0;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    // The final group gives 3 bytes with no padding, 2 with one '=' and 1 with two. So 8
    // characters ending in one '=' decode to 5 bytes.
    if (!last || padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (!last || padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace tarsel::crypto
