// The command line and the environment the engine reads.
#include "engine.h"

#include <glib.h>

#include <stdexcept>

namespace tarsel::standin {

// Walks the arguments left to right, so a repeated flag keeps its last value. A flag's value is
// the next argument whatever it looks like: "--ui --signer" sets ui to "--signer", ends the loop
// and then fails on the missing signer.
Options parseOptions(std::span<const char* const> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Consumes the next argument by advancing i, so the loop skips it; throws when the flag is the
    // last argument.
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(std::string(arg) + " needs a value");
      return args[++i];
    };
    if (arg == "--ui") {
      options.ui = value();
    } else if (arg == "--signer") {
      options.signer = value();
    } else if (arg == "--exit-with-parent") {
      options.exitWithParent = true;
    } else {
      throw std::invalid_argument("unknown argument " + std::string(arg));
    }
  }
  // An empty value such as --ui "" counts as missing.
  if (options.ui.empty()) throw std::invalid_argument("--ui <folder> is required");
  if (options.signer.empty()) throw std::invalid_argument("--signer <path> is required");
  return options;
}

// XDG_STATE_HOME is used only when it is absolute; unset or relative falls back to the home
// folder, e.g. home /h gives /h/.local/state/tarsel-wallet/biometric.sealed.
std::string sealedFilePath() {
  const char* state = g_getenv("XDG_STATE_HOME");
  std::string base = state != nullptr && g_path_is_absolute(state)
                         ? std::string(state)
                         : std::string(g_get_home_dir()) + "/.local/state";
  return base + "/tarsel-wallet/biometric.sealed";
}

}  // namespace tarsel::standin
