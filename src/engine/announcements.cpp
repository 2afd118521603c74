/*
 * Turns the engine's standard output into complete lines and reads what they announce. LineBuffer
 * keeps the pending bytes in one realloc-grown block with three offsets: `start_` (first byte not
 * yet handed out), `scanned_` (end of the newline-free stretch already searched) and `size_`.
 * `append` resets or compacts before it grows, and `nextLine` hands out views from `start_`.
 * `classifyLine` splits a line into kind and payload, and the two parse functions read that
 * payload as a JSON object. `endpointOfAnnounced` and `endpointOfPage` build the four URL forms of
 * an EngineEndpoint from one page string.
 */
#include "engine/announcements.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/url.h"

namespace tarsel {

namespace {
// Capacity kept between lines; a buffer grown beyond it for a long line is let go.
constexpr std::size_t kKeptCapacity = 1 << 20;
}  // namespace

void LineBuffer::append(std::span<const std::byte> chunk) {
  append(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

void LineBuffer::append(std::string_view chunk) {
  // Drop what was handed out before growing, so the buffer holds only pending bytes;
  // lines handed out are views into it and live until here.
  if (start_ == size_) {
    // Everything was handed out, so the offsets restart at zero and no bytes need moving;
    // `scanned_` goes too, since nothing is left to search.
    size_ = start_ = scanned_ = 0;
    // A long line is not kept for the rest of the run once it has been handed out.
    if (capacity_ > kKeptCapacity) {
      // Only a block grown past 1 MiB is freed; a smaller one is reused for the next chunk.
      bytes_.reset();
      capacity_ = 0;
    }
  } else if (start_ > 0 && start_ >= size_ / 2) {
    // Compaction runs only when the handed-out prefix is at least half of the used bytes, so the
    // bytes moved never outnumber the bytes dropped. Example: size_ 100, start_ 60 moves 40 bytes
    // to the front, and size_, scanned_ and start_ all shift down by 60.
    std::memmove(bytes_.get(), bytes_.get() + start_, size_ - start_);
    size_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (chunk.empty()) return;
  if (chunk.size() > capacity_ - size_) {
    // Example: an empty buffer given 10 bytes gets max(0, 10, 65536) = 64 KiB. After that the
    // block doubles, or grows straight to the needed size when one chunk needs more than double.
    const std::size_t wanted = std::max({capacity_ * 2, size_ + chunk.size(), kKeptCapacity / 16});
    auto* grown = static_cast<char*>(std::realloc(bytes_.get(), wanted));
    if (grown == nullptr) throw std::bad_alloc();
    // realloc has already taken over or freed the old block, so ownership is released before
    // reset; otherwise unique_ptr would free it a second time. When realloc fails, `bytes_` still
    // owns the old block.
    static_cast<void>(bytes_.release());
    bytes_.reset(grown);
    capacity_ = wanted;
  }
  std::memcpy(bytes_.get() + size_, chunk.data(), chunk.size());
  size_ += chunk.size();
}

std::optional<std::string_view> LineBuffer::nextLine() {
  // The search resumes where the last failed search stopped, so a long line that arrives in many
  // chunks has each byte searched once.
  const std::size_t from = std::max(start_, scanned_);
  const void* found = from < size_ ? std::memchr(bytes_.get() + from, '\n', size_ - from) : nullptr;
  if (found == nullptr) {
    scanned_ = size_;
    return std::nullopt;
  }
  const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - bytes_.get());
  // Example: buffer "ab\ncd" with start_ 0 finds the newline at 2, yields "ab" and sets start_ and
  // scanned_ to 3. The next call searches only "cd", finds nothing and sets scanned_ to 5.
  const std::string_view line(bytes_.get() + start_, newline - start_);
  start_ = scanned_ = newline + 1;
  return line;
}

bool isValidUtf8(std::string_view text) {
  return g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

// The match is exact and case-sensitive: "HOST {…}" is Host with payload "{…}", while "HOST" with
// no space is Other with an empty payload.
LineKind classifyLine(std::string_view line, std::string_view& payload) {
  constexpr std::string_view engine = "ENGINE ";
  constexpr std::string_view host = "HOST ";
  if (line.starts_with(engine)) {
    payload = line.substr(engine.size());
    return LineKind::Engine;
  }
  if (line.starts_with(host)) {
    payload = line.substr(host.size());
    return LineKind::Host;
  }
  payload = {};
  return LineKind::Other;
}

namespace {

std::optional<nlohmann::json> parseObject(std::string_view json) {
  // With exceptions off, malformed JSON comes back as a discarded value, which is no object, so
  // bad text and a non-object both give nullopt.
  nlohmann::json value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> parseEnginePayload(std::string_view json) {
  const auto object = parseObject(json);
  if (!object) return std::nullopt;
  return stringMember(*object, "url");
}

std::optional<HostAnnouncement> parseHostPayload(std::string_view json) {
  const auto object = parseObject(json);
  if (!object) return std::nullopt;
  return HostAnnouncement{stringMemberOrEmpty(*object, "token"), stringMemberOrEmpty(*object, "biometric_file")};
}

std::string removeAll(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    // An empty `what` is never searched for, since find would match it at every position; the text
    // is then copied unchanged. Example: "a?host=macb?host=mac" loses both occurrences and becomes
    // "ab".
    const std::size_t hit = what.empty() ? std::string_view::npos : text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<EngineEndpoint> endpointOfPage(std::string_view page) {
  const GUriPtr parsed = parseURL(page);
  if (!parsed) return std::nullopt;
  // Both `base` and `engineURL` get this stripped string, and only `page` keeps the host query.
  const std::string engineURL = removeAll(page, kHostQuery);
  return EngineEndpoint{std::string(page), engineURL, engineURL, portText(parsed.get())};
}

std::optional<EngineEndpoint> endpointOfAnnounced(std::string_view base) {
  auto endpoint = endpointOfPage(std::string(base) + std::string(kHostQuery));
  if (endpoint) endpoint->base = std::string(base);
  return endpoint;
}

}  // namespace tarsel
