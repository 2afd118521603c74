// Entry: read the three snapshot options into the controller and run the event loop.
#include <string_view>
#include <vector>

#include "app/app.h"
#include "desktop/desktop_look.h"

int main(int argc, char** argv) {
  tarsel::prepareDesktopProcess();
  tarsel::App app;
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app.scanArguments(args);
  return app.run(argc > 0 ? argv[0] : "tarsel-wallet");
}
