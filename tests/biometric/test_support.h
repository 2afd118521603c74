// Small helpers shared by the biometric tests; folders and files come from tests/support.
#pragma once

#include "biometric/seal/crypto.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarsel::test {

// Reads two hex digits per byte, so "0a1b" gives {0x0a, 0x1b}; a trailing odd digit is dropped,
// because the loop needs both i and i+1 inside the string.
inline crypto::Bytes fromHex(std::string_view hex) {
  crypto::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // The high nibble comes first and digits are lowercase, so 0x3c becomes "3c" and the output is
    // twice as long as the input.
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

inline crypto::RawPoint pointFromHex(std::string_view hex) {
  const auto bytes = fromHex(hex);
  // Value-initialised, so any bytes the hex does not cover stay zero.
  crypto::RawPoint point{};
  std::copy(bytes.begin(), bytes.end(), point.begin());
  return point;
}

inline SecretBytes authValue(std::uint8_t fill) {
  // A 32-byte auth value with every byte set to fill; the tests tell right from wrong auth only by
  // choosing different fills.
  SecretBytes auth(32);
  std::fill(auth.data(), auth.data() + auth.size(), fill);
  return auth;
}

}  // namespace tarsel::test
