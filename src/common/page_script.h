// Scripts the host runs in the page it shows. They go to the web-process extension as a
// message, which runs them in the main frame: evaluating them from here would start a
// JavaScript engine in this process (megabytes of it) only to drop the result.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tarsel {

// The message's name; the extension (biometric/extension) answers to the same.
inline constexpr const char* kRunScriptMessage = "run-script";

// `script` must be UTF-8. Nothing comes back, and nothing runs when no page is loaded.
inline void runScriptInPage(WebKitWebView* view, std::string_view script) {
  if (view == nullptr) return;
  const std::string text(script);
  WebKitUserMessage* message = webkit_user_message_new(kRunScriptMessage, g_variant_new_string(text.c_str()));
  webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
}

}  // namespace tarsel
