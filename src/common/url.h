// Text to URL, strictly: what a URL may not hold (a space, a line break, non-ASCII) makes
// no URL at all, even where GUri's strict mode would let it through.
#pragma once

#include <string>
#include <string_view>

#include "common/glib_ptr.h"

namespace tarsel {

// Only the characters RFC 3986 lets a URI hold.
bool onlyURICharacters(std::string_view text);

// An absolute URL, or nothing.
GUriPtr parseURL(std::string_view text);

// The port a URL names, as decimal text; empty when it names none (or is no URL).
std::string portText(GUri* url);
std::string portText(std::string_view url);

}  // namespace tarsel
