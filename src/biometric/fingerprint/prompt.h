// The fingerprint prompt the user sees: the host's own modal dialog. The verification
// behind it drives it through PromptView; the dialog reports the two buttons back.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarsel {

struct PromptText {
  std::string product;        // the dialog's heading
  std::string sentence;       // product + fingerprint_text::kIsTryingTo + the shaped reason
  std::string fallbackTitle;  // the fallback button
  std::string cancelTitle;    // the cancel button
};

// Button presses, on the main thread. Closing the dialog counts as cancel.
struct PromptActions {
  std::function<void()> fallback;
  std::function<void()> cancel;
};

// Lives on the main thread; destroying it takes the dialog down.
class PromptView {
 public:
  virtual ~PromptView() = default;
  virtual void setStatus(std::string_view text) = 0;
  // No more button presses are wanted (the outcome is known; the device is being let go).
  virtual void settle() = 0;
};

// Makes the view (shown at once) on the main thread.
using PromptPresenter = std::function<std::unique_ptr<PromptView>(const PromptText&, PromptActions)>;

// The GTK dialog, modal, centred on the window mainWindow() returns, or on the screen when
// it returns none (the window is hidden). Being transient for the window, it follows the
// window's theme. The desktop's fingerprint icon stands beside the texts. Widget names for
// styling and tests: "tarsel-prompt", "tarsel-prompt-icon", "tarsel-prompt-status",
// "tarsel-prompt-fallback", "tarsel-prompt-cancel".
PromptPresenter gtkPromptPresenter(std::function<GtkWindow*()> mainWindow);

// The window a prompt should be centred on: the given one when it is shown and not
// iconified, else none.
GtkWindow* visibleWindow(GtkWidget* window);

}  // namespace tarsel
