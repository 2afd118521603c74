// One fingerprint prompt on the main thread and the verification behind it, and the cell
// where a waiting worker finds the prompt's outcome. Only auth_context.cpp uses these.
#pragma once

#include "biometric/fingerprint/auth_context.h"

#include "common/glib_ptr.h"
#include "common/signal_connection.h"

#include <gio/gio.h>
#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

// How one prompt ended: the error (none: passed), and for a passed one what the key work
// gave: the service's one message, or why there is none.
struct PromptResult {
  std::optional<AuthError> error;
  bool matched = false;
  std::optional<KeyFailure> keyFailure;
  SecretBytes received;
};

// Where the worker waits for a prompt's outcome. Written once, on the main thread (or by
// cancelAll), read by the waiting worker after the wait.
struct PromptCell {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<AuthError> outcome;
  bool matched = false;
  std::optional<KeyFailure> keyFailure;
  SecretBytes received;

  void set(std::optional<AuthError> value);
  void set(PromptResult result);
  bool isDone();
  std::optional<AuthError> wait();
};

// One prompt on the main thread: the dialog, and one verification by the unlock service,
// whose results drive the status line. A key request's result comes through a socket pair
// of our own (one end passed): unlike a pipe, no other process of this user can reopen it
// through /proc. The worker hears the outcome once the service has
// said the verification ended (it stops and releases the device first), or at once when
// the host quits. Calls are asynchronous so that the main thread never waits for the
// service; results of any verification but this one are ignored.
struct FingerprintAuth::Session : std::enable_shared_from_this<FingerprintAuth::Session> {
  enum class Stage {
    starting,    // Verify out: the verification's id is not known yet
    verifying,   // the service runs it
    cancelling,  // Cancel sent; waiting for VerifyEnded
    ended,
  };

  FingerprintAuth* owner = nullptr;  // cleared when the owner goes first
  GObjectPtr<GDBusConnection> connection;
  std::string service;  // the unlock service's unique name: signals from anyone else are ignored
  unsigned tries = kPromptNoMatches;
  PromptText text;
  std::shared_ptr<PromptCell> cell;
  KeyRequest request;
  int channel = -1;  // our end of the socket pair the key work's result comes through

  std::unique_ptr<PromptView> view;
  guint statusSubscription = 0;
  guint endedSubscription = 0;
  guint ownerSubscription = 0;
  SignalConnection closed;
  Stage stage = Stage::starting;
  std::uint64_t id = 0;
  int noMatches = 0;
  // The host's own decision (a button, a quit, the no-match limit), which the service's
  // word on how it ended does not override.
  std::optional<std::optional<AuthError>> decided;

  ~Session();

  void start();
  // The host decided how this prompt ends; the service is told to stop, and the worker
  // hears it once the service says the verification ended.
  void decide(std::optional<AuthError> result);
  void cancelVerification();
  // The host quits: the worker hears app cancel at once; the service still lets the device go.
  void quitNow();
  void onResult(std::string_view result);
  // The outcome is known from the results; VerifyEnded follows without a Cancel.
  void settleAs(AuthError error);
  void onEnded(std::string_view errorName, std::string_view message);
  // The one message of the key work, exactly as long as the request's result is, and then
  // the end of the stream: anything else is no result.
  std::optional<SecretBytes> receive();
  static AuthError mapServiceError(const std::string& name, const std::string& message, const GError* error);
  void setStatus(std::string_view status);
  void endWith(std::optional<AuthError> error);
  void endWith(PromptResult ended);
  void unsubscribe();
  // The service left the bus, or the bus went away: no word will come.
  void gone();

  // --- signals ---
  // A weak reference owned by a signal subscription, freed by deleteWeak.
  gpointer weakHandle();
  static void deleteWeak(gpointer p);
  static void onVerifyReply(GObject* source, GAsyncResult* result, gpointer data);
  static void onVerifyStatus(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data);
  static void onVerifyEnded(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data);
  static void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data);
  static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data);
};

}  // namespace tarsel
