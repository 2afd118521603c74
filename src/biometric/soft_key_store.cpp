/*
 * Keeps device keys in software: a key's private scalar, public point and the SHA-256 of its
 * authorization value are sealed under the store's 32-byte device secret, and the sealed bytes
 * become the key blob. restore opens a blob only with the same secret and rebuilds the key,
 * leaving the authorization check to agree.
 */
#include "biometric/key_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace tarsel {
namespace {

// Blob: version (1), then a box under the device secret holding
// SHA-256(auth) (32) ‖ private scalar (32) ‖ public point (64).
constexpr std::uint8_t kSoftVersion = 1;
// Layout of the sealed inner bytes: digest at offset 0, scalar at 32, point at 64, 128 bytes in
// all.
constexpr std::size_t kInnerSize = 32 + 32 + 64;

// Throws instead of returning an error, so a digest failure surfaces as an exception from create
// or restore.
SecretBytes authDigest(const SecretBytes& auth) {
  SecretBytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(auth.data(), auth.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

class SoftDeviceKey final : public DeviceKey {
 public:
  // Like a TPM, the auth value is judged when the key is used, not when it is loaded.
  SoftDeviceKey(crypto::PkeyPtr key, bool authMatches) : key_(std::move(key)), authMatches_(authMatches) {}

  // Refuses before any use of the private key when the auth did not match at restore.
  Result<SecretBytes, KeyError> agree(const crypto::RawPoint& peer) override {
    if (!authMatches_) return KeyError{KeyError::Kind::badAuth, "the authorization value is not the key's"};
    auto peerKey = crypto::publicKeyFromRaw(peer);
    if (!peerKey) return KeyError{KeyError::Kind::failed, peerKey.error()};
    auto shared = crypto::agree(key_.get(), peerKey.value().get());
    if (!shared) return KeyError{KeyError::Kind::failed, shared.error()};
    return std::move(shared).value();
  }

 private:
  crypto::PkeyPtr key_;
  bool authMatches_;
};

}  // namespace

SoftKeyStore::SoftKeyStore() : deviceSecret_(32) {
  if (RAND_bytes(deviceSecret_.data(), static_cast<int>(deviceSecret_.size())) != 1) {
    throw std::runtime_error("no random bytes for the software key store");
  }
}

SoftKeyStore::SoftKeyStore(SecretBytes deviceSecret) : deviceSecret_(std::move(deviceSecret)) {
  if (deviceSecret_.size() != crypto::kKeySize) throw std::invalid_argument("the device secret is not 32 bytes");
}

std::optional<std::string> SoftKeyStore::check() { return std::nullopt; }

Result<NewDeviceKey, KeyError> SoftKeyStore::create(const SecretBytes& auth) {
  if (auth.size() != 32) return KeyError{KeyError::Kind::failed, "the authorization value is not 32 bytes"};
  crypto::PkeyPtr key = crypto::generateP256();
  auto point = key ? crypto::rawPublicKey(key.get()) : std::nullopt;
  auto scalar = key ? crypto::privateScalar(key.get()) : std::nullopt;
  auto nonce = crypto::randomNonce();
  if (!point || !scalar || !nonce) return KeyError{KeyError::Kind::failed, crypto::takeOpenSSLError("no P-256 key")};

  SecretBytes inner(kInnerSize);
  const SecretBytes digest = authDigest(auth);
  std::memcpy(inner.data(), digest.data(), 32);
  std::memcpy(inner.data() + 32, scalar->data(), 32);
  std::memcpy(inner.data() + 64, point->data(), 64);
  auto box = crypto::sealBox(deviceSecret_, *nonce, inner.span());
  if (!box) return KeyError{KeyError::Kind::failed, box.error()};

  // The blob is the version byte followed by the box, 1 + kBoxOverhead + 128 bytes, the exact size
  // restore demands.
  NewDeviceKey made;
  made.blob.push_back(kSoftVersion);
  made.blob.insert(made.blob.end(), box.value().begin(), box.value().end());
  made.publicPoint = *point;
  return made;
}

Result<std::unique_ptr<DeviceKey>, KeyError> SoftKeyStore::restore(std::span<const std::uint8_t> blob,
                                                                   const SecretBytes& auth) {
  // Any other length or version is refused before decrypting; a box that will not open means
  // another device secret or damaged bytes.
  if (blob.size() != 1 + crypto::kBoxOverhead + kInnerSize || blob[0] != kSoftVersion) {
    return KeyError{KeyError::Kind::notUsable, "the key blob has an unknown format"};
  }
  auto inner = crypto::openBox(deviceSecret_, blob.subspan(1));
  if (!inner) return KeyError{KeyError::Kind::notUsable, "the key blob belongs to another key store or is damaged"};
  crypto::RawPoint point{};
  std::copy_n(inner.value().data() + 64, 64, point.begin());
  auto key = crypto::privateKeyFromScalar(inner.value().span().subspan(32, 32), &point);
  if (!key) return KeyError{KeyError::Kind::notUsable, key.error()};
  const SecretBytes expected = SecretBytes::copyOf(inner.value().span().first(32));
  // A wrong auth does not stop the restore: the key is still returned, and only agree then answers
  // badAuth.
  const bool matches = auth.size() == 32 && authDigest(auth) == expected;
  return std::unique_ptr<DeviceKey>(std::make_unique<SoftDeviceKey>(std::move(key).value(), matches));
}

}  // namespace tarsel
