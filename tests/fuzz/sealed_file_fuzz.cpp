// libFuzzer target for the sealed-file reader: the file comes from disk and anyone who
// can write there can put anything in it.
#include "biometric/seal/sealed_file.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

const tarsel::SealParams kParams{"Tarsel Wallet", tarsel::crypto::bytesOf("varuvi-zidurezur-a2")};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tarsel::parseSealedFile(text);
  if (!parsed) {
    if (parsed.error().dict["code"] != "not_enrolled") __builtin_trap();
    return 0;
  }
  auto sealed = tarsel::loadSealed(parsed.value());
  if (!sealed) {
    if (sealed.error().dict["code"] != "invalidated") __builtin_trap();
    return 0;
  }
  // The shared secret is the unlock service's to give; any 32 bytes take the box through
  // the same derivation and tag check.
  (void)tarsel::openSealed(tarsel::SecretBytes(32), sealed.value(), kParams);
  return 0;
}
