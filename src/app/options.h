// The command line: three options for the unattended snapshot mode.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/number.h"

namespace tarsel {

struct Options {
  std::optional<std::string> snapshotPath;
  std::optional<std::string> snapshotURL;
  Size snapshotSize;
  // --gapplication-service: started by D-Bus activation, to wait for its activate call.
  bool service = false;
};

// "WxH": split at every lowercase x, drop empty and non-numeric pieces, and accept
// exactly two numbers. Zero, negative and non-finite values are returned as given.
std::optional<Size> parseSize(std::string_view text);

// Scans the arguments after the program name into `options`; unknown words are passed
// over without a message and a repeated option overwrites the earlier value.
void scanArguments(std::span<const std::string_view> args, Options& options);

}  // namespace tarsel
