#include "web/navigation.h"

#include <string>

#include "common/glib_ptr.h"

namespace tarsel {

bool staysInView(std::string_view uri) {
  if (uri.empty()) return true;
  const std::string text(uri);
  GCharPtr scheme(g_uri_parse_scheme(text.c_str()));
  if (!scheme) return true;
  if (!std::string_view(scheme.get()).starts_with("http")) return true;
  // An http(s) URL that does not parse has no host to admit.
  GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
  return host != nullptr && std::string_view(host) == "127.0.0.1";
}

}  // namespace tarsel
