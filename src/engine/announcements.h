// The engine's announcement lines on its standard output, and the same host payload
// when it comes from TARSEL_HOST_LINE.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarsel {

// Bytes the engine wrote that do not yet end in a newline. No limit: a line may be long.
class LineBuffer {
 public:
  void append(std::span<const std::byte> chunk);
  void append(std::string_view chunk);
  // The next complete line without its newline (a carriage return stays), or nothing.
  // The view stays valid until the next append.
  std::optional<std::string_view> nextLine();
  std::size_t pending() const noexcept { return size_ - start_; }

 private:
  struct Free {
    void operator()(char* bytes) const noexcept { std::free(bytes); }
  };
  // Grown with realloc: a long line's large block is moved by remapping, not copied and
  // faulted in again at every doubling.
  std::unique_ptr<char, Free> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes before this hold no newline: never scanned twice
};

struct HostAnnouncement {
  std::string token;
  std::string file;
};

enum class LineKind { Engine, Host, Other };

// Strict UTF-8, as a line must be to count at all.
bool isValidUtf8(std::string_view text);

// "ENGINE " / "HOST " with the space; anything else is Other. `payload` gets the rest.
LineKind classifyLine(std::string_view line, std::string_view& payload);

// The `url` string of an engine payload, when the payload is an object holding one.
std::optional<std::string> parseEnginePayload(std::string_view json);

// A host payload object: token and biometric_file, wrong types counting as empty.
std::optional<HostAnnouncement> parseHostPayload(std::string_view json);

// Every literal occurrence of `what` removed (used for kHostQuery).
std::string removeAll(std::string_view text, std::string_view what);

// Wire name: the query the engine's page URL carries for this host; the engine and its
// page know the host by it.
inline constexpr std::string_view kHostQuery = "?host=mac";

}  // namespace tarsel
