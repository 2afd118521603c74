// The status side of the host: the tray item and its menu, the engine state poll, the
// Lock command and the application actions that reach them. Requests to the engine fail
// silently; the next poll shows the real state.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/glib_ptr.h"
#include "common/source_holder.h"
#include "status/number_format.h"
#include "status/status_item.h"
#include "status/status_menu.h"

typedef struct _SoupSession SoupSession;

namespace tarsel {

struct StatusEvents {
  std::function<void()> openWindow;
  // A state said the wallet is open (by whatever means).
  std::function<void()> walletUnlocked;
};

class StatusController {
 public:
  // Adds app.open and app.lock to `application` and puts up the tray item, whose icon
  // comes from the bundle at `bundleRoot` when it carries one. The menu's Quit runs
  // app.quit, which the application has.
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
  // The user may look at the tray now (the window lost focus or was hidden): read the
  // state at once rather than at the next tick.
  void refreshSoon();

  // One state object as the engine sent it.
  void applyState(const nlohmann::json& state);

 private:
  void poll();
  void openWindow();
  void setLockEnabled(bool enabled);
  // A title of the host's own (stopping, stopped), remembered as shown.
  void setTitle(const std::string& title);
  static void onLockAnswer(GObject* source, GAsyncResult* result, gpointer self);

  GApplication* application_;
  StatusEvents events_;
  std::unique_ptr<StatusItem> item_;
  // The panel's activation token for the next Open, if it gave one.
  std::string activationToken_;
  GObjectPtr<GCancellable> cancellable_;
  // HTTP sessions of the poll (5 s time-out) and the lock command (60 s), made on first use.
  GObjectPtr<SoupSession> pollSession_;
  GObjectPtr<SoupSession> lockSession_;
  SourceHolder pollTimer_;
  std::string engineBase_;
  bool quitting_ = false;
  // One formatter for the run, made with the first state: building one costs more than
  // the rest of a poll.
  std::optional<DecimalFormatter> numbers_;
  // What the item shows now; a state that changes none of it changes nothing.
  std::optional<StatusView> shown_;
};

}  // namespace tarsel
