// Engine supervision: launch, announcement lines, exit and the orderly quit.
#include "app/app.h"

namespace tarsel {

void App::startEngine() {}

void App::showStartupError(std::string_view message) {
  gtk_label_set_text(GTK_LABEL(placeholder), std::string(message).c_str());
  gtk_widget_show(placeholder);
  showAlert(message);
}

void App::handleEngineOutput(std::span<const std::byte> chunk) { buffer.append(chunk); }

void App::startStatePolling(std::string_view announced) { engineBase = std::string(announced); }

void App::engineDidExit() { exited = true; }

TerminateReply App::applicationShouldTerminate() { return TerminateReply::Now; }

void App::finishQuit() { replyToApplicationShouldTerminate(true); }

}  // namespace tarsel
