// Numbers and sizes as the command line and the environment give them.
#pragma once

#include <optional>
#include <string_view>

namespace tarsel {

// A width and a height in points.
struct Size {
  double width = 1120;
  double height = 780;
  bool operator==(const Size&) const = default;
};

// Parses a whole C-locale floating-point number; surrounding spaces, trailing text or a
// value out of range fail.
std::optional<double> parseWholeDouble(std::string_view text);

}  // namespace tarsel
