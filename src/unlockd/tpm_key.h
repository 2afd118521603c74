// The device-bound key in a TPM 2.0 (through tpm2-tss ESAPI), used by the unlock service
// only: an ECC P-256 decrypt key (noDA) under the owner hierarchy's storage primary, whose
// auth value is the one derived from the user's secret and enrolled-finger set. Every
// command that carries the auth value or the shared secret runs in an HMAC session salted
// with the primary, with parameter encryption.
#pragma once

#include "unlockd/key_store.h"

#include <tss2/tss2_tpm2_types.h>

#include <optional>
#include <span>
#include <string>

namespace tarsel {

// The key blob kept in the sealed file: version (1) ‖ TPM2B_NAME of the parent ‖
// TPM2B_PUBLIC ‖ TPM2B_PRIVATE, marshalled. Reading it takes exactly those, nothing after,
// in the one spelling writing gives.
struct TpmKeyBlob {
  TPM2B_NAME parent;
  TPM2B_PUBLIC keyPublic;
  TPM2B_PRIVATE keyPrivate;
};
std::optional<crypto::Bytes> marshalKeyBlob(const TpmKeyBlob& parts);
std::optional<TpmKeyBlob> unmarshalKeyBlob(std::span<const std::uint8_t> blob);

class TpmKeyStore final : public KeyStore {
 public:
  // The kernel's resource manager. Never the library's own search, which would end at
  // whatever listens on a well-known port.
  static constexpr const char* kDefaultTcti = "device:/dev/tpmrm0";

  // Also silences the TPM library's own stderr logging unless TSS2_LOG says otherwise;
  // make the store early, before other threads read the environment.
  explicit TpmKeyStore(std::string tcti = kDefaultTcti);

  std::optional<std::string> check() override;
  Result<NewDeviceKey, KeyError> create(const SecretBytes& auth) override;
  Result<std::unique_ptr<DeviceKey>, KeyError> restore(std::span<const std::uint8_t> blob,
                                                       const SecretBytes& auth) override;
  const std::string& tcti() const noexcept { return tcti_; }

 private:
  std::string tcti_;
};

}  // namespace tarsel
