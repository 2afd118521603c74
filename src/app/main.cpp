// Entry: read the three snapshot options into the controller and run the event loop.
#include <glib.h>

#include <clocale>

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/i18n.h"
#include "common/process_guard.h"
#include "common/product.h"
#include "engine/bundle.h"

namespace {

// Before GTK or WebKit start: the program name (WM_CLASS's instance on X11, app_id on
// Wayland) is the application id, and the web view's known blank-window fault on some
// GPU drivers is avoided.
void prepareDesktopProcess() {
  g_set_prgname(std::string(tarsel::kApplicationId).c_str());
  g_set_application_name(std::string(tarsel::kProductName).c_str());
  // The proprietary NVIDIA driver leaves WebKitGTK's DMA-BUF renderer with a blank
  // window; WebKitGTK applications turn that renderer off there unless the user chose.
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr &&
      g_file_test("/proc/driver/nvidia", G_FILE_TEST_IS_DIR)) {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the secrets this process holds during an unlock are nobody else's
  // to read through /proc, other processes of the same user included.
  tarsel::makeUndumpable();
  // The user's language before any text is read: the App keeps some from its start.
  std::setlocale(LC_ALL, "");
  tarsel::bindTranslations(tarsel::localeDirFor(tarsel::bundleRoot()));
  prepareDesktopProcess();
  tarsel::App app;
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app.scanArguments(args);
  return app.run(argc > 0 ? argv[0] : "tarsel-wallet");
}
