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

// Where the engine is, in the forms the host's parts take it. Made in one place for each
// announcement (and for a snapshot's page), so that they all name the same engine.
struct EngineEndpoint {
  std::string page;       // the page to show: with the host query
  std::string base;       // the engine's base URL as given: the state poll's and the lock's
  std::string engineURL;  // the page less every host query: where fingerprint requests go
  std::string port;       // the page's port: the only pages the bridge answers
};

// The endpoint of an announced base URL (its page is the base with the host query), or
// none when that page is no URL.
std::optional<EngineEndpoint> endpointOfAnnounced(std::string_view base);
// The endpoint of a page given as it is (a snapshot's URL), or none when it is no URL.
std::optional<EngineEndpoint> endpointOfPage(std::string_view page);

// Wire name: the query the engine's page URL carries for this host; the engine and its
// page know the host by it.
inline constexpr std::string_view kHostQuery = "?host=mac";

}  // namespace tarsel
