/*
 * Parses the command line: scanArguments walks the words left to right, and --size hands its value
 * to parseSize.
 */
#include "app/options.h"

#include <string>
#include <vector>

namespace tarsel {

std::optional<Size> parseSize(std::string_view text) {
  std::vector<double> numbers;
  std::size_t start = 0;
  // The <= lets the piece after the last x be read too. For "1120x780", the first cut is at 4 and
  // gives "1120", then start is 5. No x follows, so the cut is 8 and gives "780". Start then
  // becomes 9, past the end, and the loop stops with two numbers.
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
      // ++i takes the next word as the value even if it looks like another option; a value-taking
      // option as the last word is ignored.
      if (hasValue) options.snapshotPath = std::string(args[++i]);
    } else if (arg == "--url") {
      if (hasValue) options.snapshotURL = std::string(args[++i]);
    } else if (arg == "--gapplication-service") {
      options.service = true;
    } else if (arg == "--size") {
      if (hasValue) {
        // A value that fails to parse still consumes its word and leaves the earlier snapshotSize
        // in place.
        if (auto size = parseSize(args[++i])) options.snapshotSize = *size;
      }
    }
  }
}

}  // namespace tarsel
