#include "app/options.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

namespace tarsel {

std::optional<double> parseWholeDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod skips leading white space; the whole text must be the number.
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  const std::string copy(text);
  if (copy.size() != std::char_traits<char>::length(copy.c_str())) return std::nullopt;
  // The C locale's syntax whatever LC_NUMERIC says: strtod_l with a C locale object.
  const std::unique_ptr<std::remove_pointer_t<locale_t>, decltype(&freelocale)> cLocale(
      newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr)), &freelocale);
  if (!cLocale) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(copy.c_str(), &end, cLocale.get());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // Out of range is dropped; underflow to a denormal or zero still counts as a number.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

std::optional<Size> parseSize(std::string_view text) {
  std::vector<double> numbers;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t cut = text.find('x', start);
    if (cut == std::string_view::npos) cut = text.size();
    const std::string_view piece = text.substr(start, cut - start);
    if (!piece.empty()) {
      if (auto n = parseWholeDouble(piece)) numbers.push_back(*n);
    }
    start = cut + 1;
  }
  if (numbers.size() != 2) return std::nullopt;
  return Size{numbers[0], numbers[1]};
}

void scanArguments(std::span<const std::string_view> args, Options& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--snapshot") {
      if (hasValue) options.snapshotPath = std::string(args[++i]);
    } else if (arg == "--url") {
      if (hasValue) options.snapshotURL = std::string(args[++i]);
    } else if (arg == "--gapplication-service") {
      options.service = true;
    } else if (arg == "--size") {
      if (hasValue) {
        if (auto size = parseSize(args[++i])) options.snapshotSize = *size;
      }
    }
  }
}

}  // namespace tarsel
