// Command-line scan: any argument list, NUL-separated.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  std::size_t start = 0;
  // Each NUL ends an argument, and the `<=` keeps a trailing empty one: "a\0" gives "a" and "",
  // and empty input gives a single empty argument.
  while (start <= text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  tarsel::Options options;
  tarsel::scanArguments(args, options);
  (void)tarsel::parseSize(text);
  return 0;
}
