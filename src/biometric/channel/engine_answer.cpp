#include "biometric/channel/engine_answer.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The JSON reader copies every token twice: into a text buffer (its string type) and into a
// byte list kept for error messages (a vector of its input's character type). Both are given
// storage here that is wiped before it is freed: a wiping allocator for the string type, and
// an input character type of our own whose standard allocator wipes.
namespace tarsel::wiping {

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: rebinding is implicit by design
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const Allocator&, const Allocator&) noexcept { return true; }
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

enum class Byte : unsigned char {};

}  // namespace tarsel::wiping

template <>
struct std::char_traits<tarsel::wiping::Byte> {
  using char_type = tarsel::wiping::Byte;
  using int_type = int;
  static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c); }
  static constexpr char_type to_char_type(int_type i) noexcept { return static_cast<char_type>(i); }
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
  static constexpr int_type not_eof(int_type i) noexcept { return i == eof() ? 0 : i; }
};

template <>
class std::allocator<tarsel::wiping::Byte> : public tarsel::wiping::Allocator<tarsel::wiping::Byte> {
 public:
  using value_type = tarsel::wiping::Byte;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;
  allocator() noexcept = default;
  template <class U>
  allocator(const std::allocator<U>&) noexcept {}  // NOLINT: rebinding is implicit by design
  value_type* allocate(std::size_t n) { return static_cast<value_type*>(::operator new(n)); }
  void deallocate(value_type* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n);
    ::operator delete(p);
  }
  friend bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

namespace tarsel {
namespace {

using WipingJson = nlohmann::basic_json<std::map, std::vector, wiping::String>;

void cleanse(wiping::String& text) noexcept {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
}

// The input bytes as the reader's own character type, read by value (no aliasing).
class ByteIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = wiping::Byte;
  using difference_type = std::ptrdiff_t;
  using pointer = const wiping::Byte*;
  using reference = wiping::Byte;

  explicit ByteIterator(const std::uint8_t* at) noexcept : at_(at) {}
  wiping::Byte operator*() const noexcept { return static_cast<wiping::Byte>(*at_); }
  ByteIterator& operator++() noexcept {
    ++at_;
    return *this;
  }
  ByteIterator operator++(int) noexcept { return ByteIterator(at_++); }
  bool operator==(const ByteIterator&) const noexcept = default;

 private:
  const std::uint8_t* at_;
};

// Builds the answer object from the reader's events, taking the secret member aside.
class Builder {
 public:
  explicit Builder(std::string_view secretKey) : secretKey_(secretKey) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(std::int64_t value) { return put(value); }
  bool number_unsigned(std::uint64_t value) { return put(value); }
  template <class Text>
  bool number_float(double value, const Text&) {
    return put(value);
  }
  bool binary(WipingJson::binary_t&) { return false; }  // not in JSON text
  bool string(wiping::String& value) {
    if (!secretValue_) return put(std::string(value.data(), value.size()));
    secret_ = SecretBytes::copyOf(std::string_view(value.data(), value.size()));
    cleanse(value);
    stack_.back()->erase(key_);  // an earlier non-text value under the same key
    secretValue_ = false;
    return true;
  }
  bool start_object(std::size_t) { return open(nlohmann::json::object()); }
  bool key(wiping::String& name) {
    key_.assign(name.data(), name.size());
    secretValue_ = stack_.size() == 1 && !secretKey_.empty() && key_ == secretKey_;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(nlohmann::json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string& lastToken, const nlohmann::detail::exception&) {
    // The token that did not fit may be part of the secret; this copy is a temporary.
    auto& token = const_cast<std::string&>(lastToken);  // NOLINT: wiping our own copy
    if (!token.empty()) OPENSSL_cleanse(token.data(), token.size());
    return false;
  }

  ParsedAnswer take() && {
    ParsedAnswer answer;
    if (root_.is_object()) {
      answer.object = std::move(root_);
      answer.secret = std::move(secret_);
    }
    return answer;
  }

 private:
  bool put(nlohmann::json value) {
    if (secretValue_) {
      // A value that is not text under the secret's key replaces an earlier text one.
      secret_.reset();
      secretValue_ = false;
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    nlohmann::json& top = *stack_.back();
    if (top.is_object()) {
      top[key_] = std::move(value);
    } else {
      top.push_back(std::move(value));
    }
    return true;
  }

  // Containers are entered by address: only the innermost one grows while it is open.
  bool open(nlohmann::json empty) {
    put(std::move(empty));
    if (stack_.empty()) {
      stack_.push_back(&root_);
    } else {
      nlohmann::json& top = *stack_.back();
      stack_.push_back(top.is_object() ? &top[key_] : &top.back());
    }
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string_view secretKey_;
  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
  bool secretValue_ = false;
  std::optional<SecretBytes> secret_;
};

}  // namespace

ParsedAnswer parseEngineAnswer(std::span<const std::uint8_t> text, std::string_view secretKey) {
  if (text.empty()) return {};
  Builder builder(secretKey);
  const ByteIterator first(text.data());
  const ByteIterator last(text.data() + text.size());
  if (!WipingJson::sax_parse(first, last, &builder)) return {};
  return std::move(builder).take();
}

}  // namespace tarsel
