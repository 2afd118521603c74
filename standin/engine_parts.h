// The engine's own pieces that its source files share: one API request as the routes see
// it, and a send waiting for the signer.
#pragma once

#include "engine.h"

namespace tarsel::standin {

struct Engine::Request {
  std::string_view method;
  std::string_view path;
  GHashTable* query = nullptr;  // decoded, may be null
  SoupMessageHeaders* headers = nullptr;
  std::string_view body;

  std::optional<std::string_view> param(const char* name) const {
    const auto* value = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, name)) : nullptr;
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  }
  std::optional<std::string_view> header(std::string_view name) const {
    const char* value = soup_message_headers_get_one(headers, std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  }
};

// A send waiting for the signer's transaction id.
struct Engine::Signing {
  Engine* engine = nullptr;
  std::size_t transaction = 0;
  GObjectPtr<GSubprocess> process;
};

}  // namespace tarsel::standin
