#include "engine/announcements.h"

#include <glib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tarsel {

void LineBuffer::append(std::span<const std::byte> chunk) {
  append(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

void LineBuffer::append(std::string_view chunk) {
  // Drop what was handed out before growing, so the buffer holds only pending bytes;
  // lines handed out are views into it and live until here.
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = scanned_ = 0;
  } else if (start_ > 0 && start_ >= bytes_.size() / 2) {
    bytes_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  bytes_.append(chunk);
}

std::optional<std::string_view> LineBuffer::nextLine() {
  const std::size_t newline = bytes_.find('\n', std::max(start_, scanned_));
  if (newline == std::string::npos) {
    scanned_ = bytes_.size();
    return std::nullopt;
  }
  const std::string_view line = std::string_view(bytes_).substr(start_, newline - start_);
  start_ = scanned_ = newline + 1;
  return line;
}

bool isValidUtf8(std::string_view text) {
  return g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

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
    const std::size_t hit = what.empty() ? std::string_view::npos : text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tarsel
