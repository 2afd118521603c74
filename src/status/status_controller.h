// The status side of the host: the tray item and its menu, the engine state poll, the
// Lock command and the application actions that reach them. Requests to the engine fail
// silently; the next poll shows the real state.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/glib_ptr.h"
#include "common/source_holder.h"
#include "status/status_item.h"

typedef struct _SoupSession SoupSession;

namespace tarsel {

struct StatusEvents {
  std::function<void()> openWindow;
  std::function<void()> quit;
  // A state said the wallet is open (by whatever means).
  std::function<void()> walletUnlocked;
};

class StatusController {
 public:
  // Adds app.open and app.lock to `application` and puts up the tray item, whose icon
  // comes from the bundle at `bundleRoot` when it carries one.
  StatusController(GApplication* application, StatusEvents events, const std::filesystem::path& bundleRoot);
  StatusController(const StatusController&) = delete;
  StatusController& operator=(const StatusController&) = delete;
  // Cancels the requests in flight and stops the poll.
  ~StatusController();

  // Polls `engineBase` now and every ten seconds from now on (a second call replaces it).
  void follow(std::string_view engineBase);
  // The host quits: the title says so, whatever the engine reports, and polling stops.
  void showStopping();
  // The engine ended unasked.
  void showStopped();
  // POST api/lock, then poll.
  void lockWallet();

  // One state object as the engine sent it.
  void applyState(const nlohmann::json& state);

 private:
  void poll();
  void setLockEnabled(bool enabled);
  static void onStateAnswer(GObject* source, GAsyncResult* result, gpointer self);
  static void onLockAnswer(GObject* source, GAsyncResult* result, gpointer self);

  GApplication* application_;
  StatusEvents events_;
  StatusMenuLines lines_;
  std::unique_ptr<StatusItem> item_;
  GObjectPtr<GCancellable> cancellable_;
  // HTTP sessions of the poll (5 s time-out) and the lock command (60 s), made on first use.
  GObjectPtr<SoupSession> pollSession_;
  GObjectPtr<SoupSession> lockSession_;
  SourceHolder pollTimer_;
  std::string engineBase_;
  bool quitting_ = false;
};

}  // namespace tarsel
