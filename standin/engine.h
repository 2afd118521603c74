// The stand-in engine: an HTTP server on the loopback address that serves the wallet
// page and the engine endpoints, announces itself on standard output, and stops on end of
// input or on SIGTERM/SIGINT. One Engine lives for the whole run and is the user_data of
// every GLib callback.
#pragma once

#include <libsoup/soup.h>
#include <sys/types.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/glib_ptr.h"
#include "glib_source.h"
#include "journal.h"
#include "scenario.h"
#include "static_files.h"
#include "wallet.h"

namespace tarsel::standin {

struct Options {
  std::string ui;
  std::string signer;
  bool exitWithParent = false;
  pid_t parentAtStart = 0;  // getppid() as early as main could ask
};

// The command line: --ui <dir> --signer <path> [--exit-with-parent], in any order.
// Throws std::invalid_argument with the reason.
Options parseOptions(std::span<const char* const> args);

// $XDG_STATE_HOME/tarsel-wallet/biometric.sealed, or the same under ~/.local/state when
// the variable is unset or not absolute.
std::string sealedFilePath();

class Engine {
 public:
  // Throws std::runtime_error when the page folder or the signer is unusable or the
  // server cannot listen.
  Engine(Options options, Scenario scenario, Journal journal);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Announces, serves and returns the exit status once stopped.
  int run();

 private:
  struct Request;
  struct Delayed;
  struct Signing;

  static void onRequest(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                        gpointer self);
  void handle(SoupServerMessage* msg);
  void answer(SoupServerMessage* msg, const EndpointOverride* chosen);
  Answer route(const Request& request);
  void respond(SoupServerMessage* msg, unsigned status, std::string_view contentType, std::string_view body);
  void respondJson(SoupServerMessage* msg, const Answer& answer);
  void delay(SoupServerMessage* msg, const EndpointOverride& chosen);
  void sign(const SignRequest& request);

  void announceNext();
  void quit(int status);

  static gboolean onStdin(gint fd, GIOCondition condition, gpointer self);
  static gboolean onStopSignal(gpointer self);

  Millis now() const;

  Options options_;
  Scenario scenario_;
  Journal journal_;
  StaticFiles files_;
  Wallet wallet_;
  std::string token_;
  std::string biometricFile_;

  GObjectPtr<SoupServer> server_;
  std::string url_;
  unsigned port_ = 0;

  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop_;
  int exitStatus_ = 0;

  std::vector<OutputPiece> pieces_;
  std::size_t nextPiece_ = 0;
  SourceId announceTimer_;
  SourceId stdinWatch_;
  SourceId termWatch_;
  SourceId intWatch_;
  SourceId blockTimer_;
  SourceId exitTimer_;

  std::list<std::unique_ptr<Delayed>> delayed_;
  std::list<std::unique_ptr<Signing>> signings_;
  GObjectPtr<GCancellable> cancellable_;
};

}  // namespace tarsel::standin
