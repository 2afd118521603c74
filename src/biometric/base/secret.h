// The one holder of secret bytes (passwords, shared secrets, derived keys, auth values).
// Its storage is allocated once at its final size and is overwritten with zeros over the
// full length before it is released: on destruction, when moved from and on reassignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tarsel {

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // n zero bytes.
  explicit SecretBytes(std::size_t n);
  static SecretBytes copyOf(std::span<const std::uint8_t> bytes);
  static SecretBytes copyOf(std::string_view text);

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() noexcept { return bytes_.get(); }
  const std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {bytes_.get(), size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {bytes_.get(), size_}; }
  // The bytes as text (no check that they are UTF-8); valid while this buffer lives.
  std::string_view view() const noexcept;

  // Zeros over the whole length; the buffer keeps its size.
  void wipe() noexcept;
  // Wipes and forgets the tail past n (n larger than size() changes nothing).
  void shrink(std::size_t n) noexcept;
  // True when every byte is zero (also for an empty buffer).
  bool allZero() const noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

 private:
  void release() noexcept;

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // what release() wipes, even after shrink()
};

}  // namespace tarsel
