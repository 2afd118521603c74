/*
 * Rejects text with characters outside the URI set before GUri parses it, and reads a URL's port
 * as decimal text.
 */
#include "common/url.h"

#include <string>

namespace tarsel {

bool onlyURICharacters(std::string_view text) {
  constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  // Empty text passes this check, so parseURL rejects it itself.
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

GUriPtr parseURL(std::string_view text) {
  if (text.empty() || !onlyURICharacters(text)) return {};
  const std::string copy(text);
  return GUriPtr(g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, nullptr));
}

std::string portText(GUri* url) {
  const int port = url != nullptr ? g_uri_get_port(url) : -1;
  return port >= 0 ? std::to_string(port) : std::string();
}

std::string portText(std::string_view url) {
  const GUriPtr parsed = parseURL(url);
  return portText(parsed.get());
}

}  // namespace tarsel
