// The device-bound key behind the sealed password: a P-256 key that never leaves its
// store, is kept outside as an opaque blob, and takes part in key agreement only with the
// 32-byte auth value derived from the enrolled-finger set it was made with.
#pragma once

#include "biometric/seal/crypto.h"
#include "biometric/base/secret.h"
#include "common/result.h"

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tarsel {

struct KeyError {
  enum class Kind {
    unavailable,  // the store itself cannot be reached or used
    notUsable,    // the blob does not load here: damaged, another device, cleared device
    badAuth,      // the auth value is not the one the key was made with
    failed,       // any other refusal
  };
  Kind kind = Kind::failed;
  std::string description;
};

struct NewDeviceKey {
  crypto::Bytes blob;               // what the sealed file keeps under "key"
  crypto::RawPoint publicPoint{};   // the key's public point, for the sealing side
};

// A key restored from its blob, ready for agreement. Holds whatever the store needs for
// that (for a TPM: the loaded objects, released when this is destroyed).
class DeviceKey {
 public:
  virtual ~DeviceKey() = default;
  // ECDH with the peer's public point: the X coordinate of the shared point.
  virtual Result<SecretBytes, KeyError> agree(const crypto::RawPoint& peer) = 0;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // None when the store can be used; else what is missing and how to mend it.
  virtual std::optional<std::string> check() = 0;
  // A new key bound to `auth` (32 bytes).
  virtual Result<NewDeviceKey, KeyError> create(const SecretBytes& auth) = 0;
  // Turns a blob back into a key; `auth` is checked only when the key is used.
  virtual Result<std::unique_ptr<DeviceKey>, KeyError> restore(std::span<const std::uint8_t> blob,
                                                               const SecretBytes& auth) = 0;
};

}  // namespace tarsel
