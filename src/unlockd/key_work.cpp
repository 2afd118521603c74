/*
 * Does the device key's work for one request in two steps. prepare derives the key's 32-byte auth
 * value from the user secret and the finger set and, for an open, restores the blob. run then
 * either creates a new key or agrees with the stored peer point. An open whose blob will not load
 * is reported by prepare only when the store itself is missing; otherwise the failure is kept and
 * returned by run.
 */
#include "unlockd/key_work.h"

#include <algorithm>
#include <string_view>

namespace tarsel::unlock {
namespace {

constexpr std::string_view kAuthLabel = "tarsel-wallet device-key auth v2";

// Maps the store's error kinds to the service's error codes; badAuth is reported as a change in
// the enrolled fingers.
Failure keyFailure(const KeyError& error) {
  switch (error.kind) {
    case KeyError::Kind::unavailable:
      return Failure{Error::noTPM, error.description};
    case KeyError::Kind::notUsable:
      return Failure{Error::keyNotUsable, error.description};
    case KeyError::Kind::badAuth:
      return Failure{Error::keyRefused, "the key refused the authorization (" + error.description +
                                            "): the enrolled fingers changed since it was made"};
    case KeyError::Kind::failed:
      break;
  }
  return Failure{Error::failed, error.description};
}

}  // namespace

SecretBytes deviceKeyAuthValue(std::span<const std::uint8_t> userSecret, const std::vector<std::string>& fingers) {
  std::vector<std::string> sorted = fingers;
  std::sort(sorted.begin(), sorted.end());
  // Sorted and deduplicated so that order and repeats do not matter: {"b", "a", "a"} and {"a",
  // "b"} derive the same value.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Each name after a zero byte, so no two sets give the same info.
  std::string info;
  // With the separator, {"ab"} gives "\0ab" while {"a", "b"} gives "\0a\0b"; an empty set gives
  // empty info.
  for (const auto& finger : sorted) {
    info.push_back('\0');
    info += finger;
  }
  auto derived = crypto::hkdfSha256(userSecret, crypto::bytesOf(kAuthLabel), crypto::bytesOf(info), 32);
  // A failed derivation returns an empty value, which callers catch because its size is not 32.
  if (!derived) return SecretBytes();
  return std::move(derived).value();
}

std::unique_ptr<KeyWork> KeyWork::create(KeyStore& store) {
  return std::unique_ptr<KeyWork>(new KeyWork(Kind::create, store));  // NOLINT: private constructor
}

std::unique_ptr<KeyWork> KeyWork::open(KeyStore& store, std::vector<std::uint8_t> blob,
                                       const crypto::RawPoint& point) {
  std::unique_ptr<KeyWork> work(new KeyWork(Kind::open, store));  // NOLINT: private constructor
  work->blob_ = std::move(blob);
  work->point_ = point;
  return work;
}

KeyWork::~KeyWork() = default;

std::optional<Failure> KeyWork::prepare(const Secret& userSecret, const std::vector<std::string>& fingers) {
  auth_ = deviceKeyAuthValue(std::span(userSecret.data(), Secret::size()), fingers);
  // run repeats this size check, so a run without a successful prepare fails.
  if (auth_.size() != 32) return Failure{Error::failed, "the key's authorization could not be derived"};
  if (kind_ == Kind::create) {
    if (auto missing = store_.check()) return Failure{Error::noTPM, *missing};
    return std::nullopt;
  }
  auto key = store_.restore(blob_, auth_);
  if (!key) {
    Failure failure = keyFailure(key.error());
    if (failure.code == Error::noTPM) return failure;
    // A blob that does not even read says nothing of the TPM: without one, that is the answer.
    if (auto missing = store_.check()) return Failure{Error::noTPM, *missing};
    deferred_ = std::move(failure);
    return std::nullopt;
  }
  // The loaded key holds store resources until run resets it or the work is destroyed.
  loaded_ = std::move(key).value();
  return std::nullopt;
}

Result<SecretBytes, Failure> KeyWork::run() {
  if (auth_.size() != 32) return Failure{Error::failed, "the key work was not prepared"};
  if (kind_ == Kind::create) {
    auto made = store_.create(auth_);
    if (!made) return keyFailure(made.error());
    const auto& blob = made.value().blob;
    if (blob.empty() || blob.size() > kMaxKeyBlob) return Failure{Error::failed, "the TPM gave a key of an odd size"};
    // The result is the public point's kPointSize bytes followed by the blob.
    SecretBytes message(kPointSize + blob.size());
    std::copy(made.value().publicPoint.begin(), made.value().publicPoint.end(), message.data());
    std::copy(blob.begin(), blob.end(), message.data() + kPointSize);
    return message;
  }
  if (deferred_) return *deferred_;
  if (!loaded_) return Failure{Error::failed, "the key was not loaded"};
  auto shared = loaded_->agree(point_);
  // Whatever happened, the key's objects leave the TPM now.
  loaded_.reset();
  if (!shared) return keyFailure(shared.error());
  if (shared.value().size() != kSharedSize) return Failure{Error::failed, "the TPM gave a shared secret of an odd size"};
  return std::move(shared).value();
}

}  // namespace tarsel::unlock
