// What one verification does with the caller's device key once the finger matched: make a
// new key, or run the key agreement of one sealed file. The key's auth value is derived
// from the user's secret, which never leaves the service, and the enrolled-finger set.
#pragma once

#include "unlockd/key_store.h"
#include "unlockd/secret_store.h"
#include "common/unlock_interface.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarsel::unlock {

// How a verification ended: none for a match, else the error and its message.
struct Failure {
  Error code = Error::failed;
  std::string message;
};

// The 32-byte auth value of a device key: HKDF-SHA256 over the user's secret, with the
// sorted names of the user's enrolled fingers as its info, so that adding or removing a
// finger changes it. Keys made by earlier versions were bound to the very same value.
SecretBytes deviceKeyAuthValue(std::span<const std::uint8_t> userSecret, const std::vector<std::string>& fingers);

class KeyWork {
 public:
  // A new key for the caller.
  static std::unique_ptr<KeyWork> create(KeyStore& store);
  // The agreement of the key in `blob` with the sealed file's ephemeral point.
  static std::unique_ptr<KeyWork> open(KeyStore& store, std::vector<std::uint8_t> blob,
                                       const crypto::RawPoint& point);
  KeyWork(const KeyWork&) = delete;
  KeyWork& operator=(const KeyWork&) = delete;
  ~KeyWork();

  // Before the finger: binds the work to the user's secret and fingers and loads what can
  // be loaded, so that the match is followed by the one TPM command. A failure returned
  // here ends the verification at once (no TPM); a key that does not load is said only
  // after a match.
  std::optional<Failure> prepare(const Secret& userSecret, const std::vector<std::string>& fingers);

  // After the match: the one message for the caller (the shared X coordinate, or the new
  // key's public point followed by its blob), or why there is none.
  Result<SecretBytes, Failure> run();

 private:
  enum class Kind { create, open };
  KeyWork(Kind kind, KeyStore& store) : kind_(kind), store_(store) {}

  Kind kind_;
  KeyStore& store_;
  std::vector<std::uint8_t> blob_;
  crypto::RawPoint point_{};
  SecretBytes auth_;
  std::unique_ptr<DeviceKey> loaded_;
  std::optional<Failure> deferred_;
};

}  // namespace tarsel::unlock
