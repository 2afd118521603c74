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
  // One store for the whole run, with a fixed device secret, so runs are reproducible.
  static tarsel::SoftKeyStore store(tarsel::SecretBytes(32));
  static const tarsel::SecretBytes auth(32);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tarsel::parseSealedFile(text);
  if (!parsed) {
    if (parsed.error().dict["code"] != "not_enrolled") __builtin_trap();
    return 0;
  }
  auto sealed = tarsel::loadSealed(store, auth, parsed.value());
  if (!sealed) {
    if (sealed.error().dict["code"] != "invalidated") __builtin_trap();
    return 0;
  }
  // A blob this store accepts is rare but possible (same fixed secret): open it too.
  auto shared = sealed.value().key->agree(sealed.value().eph);
  if (shared) {
    auto key = tarsel::deriveBoxKey(shared.value().span(), kParams);
    if (key) (void)tarsel::crypto::openBox(key.value(), sealed.value().box);
  }
  return 0;
}
