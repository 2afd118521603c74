/*
 * Implements the secret buffer. Every path that gives up storage (destruction and move-assignment)
 * goes through release(), which cleanses the full capacity with OPENSSL_cleanse, a call made so
 * that the compiler cannot drop it. shrink cleanses the tail it forgets, and equality compares in
 * constant time.
 */
#include "biometric/base/secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarsel {

SecretBytes::SecretBytes(std::size_t n) : size_(n), capacity_(n) {
  if (n > 0) bytes_ = std::make_unique<std::uint8_t[]>(n);  // value-initialised: zeros
}

SecretBytes SecretBytes::copyOf(std::span<const std::uint8_t> bytes) {
  SecretBytes out(bytes.size());
  // Skipped for empty input, whose data pointer may be null.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

SecretBytes SecretBytes::copyOf(std::string_view text) {
  return copyOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The source is left with no pointer and zero sizes, so its destructor has nothing to wipe.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this guard, a self-move would wipe and free the very buffer it is about to take.
  if (this != &other) {
    release();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

std::string_view SecretBytes::view() const noexcept {
  return size_ == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(bytes_.get()), size_);
}

void SecretBytes::wipe() noexcept {
  if (bytes_) OPENSSL_cleanse(bytes_.get(), capacity_);
}

void SecretBytes::shrink(std::size_t n) noexcept {
  if (n >= size_) return;
  // Cleanses up to capacity, not size: capacity 10, size 4, shrink(2) zeroes bytes 2 to 9.
  OPENSSL_cleanse(bytes_.get() + n, capacity_ - n);
  size_ = n;
}

bool SecretBytes::allZero() const noexcept {
  // Scans the whole capacity; an empty buffer gives an empty range and so true.
  return std::all_of(bytes_.get(), bytes_.get() + capacity_, [](std::uint8_t b) { return b == 0; });
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
  // Sizes must match first; CRYPTO_memcmp's time then does not depend on where the bytes differ.
  return a.size_ == b.size_ && (a.size_ == 0 || CRYPTO_memcmp(a.data(), b.data(), a.size_) == 0);
}

void SecretBytes::release() noexcept {
  if (bytes_) OPENSSL_cleanse(bytes_.get(), capacity_);
  bytes_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace tarsel
