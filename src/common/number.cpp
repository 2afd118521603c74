#include "common/number.h"

#include <glib.h>

#include <cerrno>
#include <cmath>
#include <string>

namespace tarsel {

std::optional<double> parseWholeDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // g_ascii_strtod skips leading white space; the whole text must be the number.
  if (g_ascii_isspace(text.front())) return std::nullopt;
  const std::string copy(text);
  if (copy.size() != std::char_traits<char>::length(copy.c_str())) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = g_ascii_strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // Out of range is dropped; underflow to a denormal or zero still counts as a number.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

}  // namespace tarsel
