/*
 * Builds the failure reply that steps hand back to the page: ok false, a code, a message.
 */
#include "biometric/base/reply.h"

#include <string>

namespace tarsel {

nlohmann::json failureReply(std::string_view code, std::string_view message) {
  return nlohmann::json{{"ok", false}, {"code", std::string(code)}, {"message", std::string(message)}};
}

}  // namespace tarsel
