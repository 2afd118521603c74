// Turns the fingerprint unlock on and then opens it the way the host does, for a test that
// runs it as an ordinary user: not dumpable first thing, the prompt's key work through the
// unlock service (DBUS_SYSTEM_BUS_ADDRESS), the sealed file in a folder of its own.
//
//   key_probe FOLDER
//
// Prints one JSON object a line: {"pid": N} at once, {"enrolled": true} or {"error": ...}
// after the first prompt, {"opened": TEXT} or {"error": ...} after the second; then exits at
// the end of its input (a sanitizer's leak check makes the process dumpable again while it
// exits, which a watcher must not take for the host's state).
#include "biometric/fingerprint/auth_context.h"
#include "biometric/flows/biometric.h"
#include "biometric/seal/sealed_file.h"
#include "common/process_guard.h"

#include <glib.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

namespace {

void say(const nlohmann::json& line) { std::cout << line.dump() << std::endl; }

std::string describe(const std::optional<nlohmann::json>& refused, const tarsel::AuthContext& context) {
  if (refused) return refused->dump();
  return context.keyFailure() ? context.keyFailure()->description : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (!tarsel::makeUndumpable() || argc != 2) return 2;
  say({{"pid", ::getpid()}});
  const std::string file = std::string(argv[1]) + "/sealed.json";

  tarsel::FingerprintAuth::Options options;
  options.product = "Tarsel Wallet";
  tarsel::FingerprintAuth auth(std::move(options));
  const tarsel::Biometric bio("Tarsel Wallet", "Use password", "Turn on fingerprint unlock for your wallet");

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    [&] {
      tarsel::AuthContext context = auth.makeAuthContext("Use password");
      auto refused = auth.evaluateFingerprint(context, "Turn on", tarsel::KeyRequest::create());
      if (refused || context.keyFailure()) return say({{"error", describe(refused, context)}});
      const auto sealed = tarsel::sealSecret(tarsel::DeviceKeyPublic{context.newKeyBlob(), context.newKeyPoint()},
                                             tarsel::crypto::bytesOf("probe password"), file, bio.sealParams());
      if (!sealed) return say({{"error", sealed.error().description}});
      say({{"enrolled", true}});

      auto read = tarsel::loadSealed(file);
      if (!read) return say({{"error", read.error().dict.dump()}});
      context = auth.makeAuthContext("Use password");
      refused = auth.evaluateFingerprint(context, "Unlock",
                                         tarsel::KeyRequest::open(read.value().key, read.value().eph));
      if (refused || context.keyFailure()) return say({{"error", describe(refused, context)}});
      auto opened = tarsel::openSealed(context.takeShared(), read.value(), bio.sealParams());
      if (!opened) return say({{"error", opened.error().dict.dump()}});
      say({{"opened", std::string(opened.value().view())}});
    }();
    g_idle_add([](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
