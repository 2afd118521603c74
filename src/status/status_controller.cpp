#include "status/status_controller.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <utility>

#include "common/capped_read.h"
#include "common/json.h"
#include "common/url.h"
#include "status/attention.h"
#include "status/number_format.h"
#include "status/status_menu.h"
#include "status/status_texts.h"
#include "status/tray_item.h"

namespace tarsel {

namespace {

constexpr guint kPollIntervalMs = 10000;
constexpr guint kPollTimeoutSeconds = 5;
constexpr guint kLockTimeoutSeconds = 60;
constexpr char kLockBody[] = "{}";
constexpr const char* kStatePath = "api/state";
constexpr const char* kLockPath = "api/lock";

// The state object is small: a larger answer is no state. One poll ends within its deadline
// however slowly the bytes come.
constexpr std::size_t kMaxStateBytes = 64 * 1024;
constexpr guint kPollDeadlineMs = 8000;

// One state poll: the answer's body read up to the cap, over at its deadline or with the
// controller. It owns itself from the send until the read ends.
struct StatePoll {
  StatePoll(StatusController& owner, GCancellable* controller)
      : owner(owner), read(std::span(body), std::chrono::milliseconds(kPollDeadlineMs), controller) {}

  static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<StatePoll> poll(static_cast<StatePoll*>(data));
    GError* error = nullptr;
    GObjectPtr<GInputStream> stream = adopt(soup_session_send_finish(SOUP_SESSION(source), result, &error));
    if (!stream) {
      g_clear_error(&error);
      return;
    }
    StatePoll* reading = poll.release();
    reading->read.read(stream.get(), [reading](CappedRead& read) {
      const std::unique_ptr<StatePoll> done(reading);
      // Failed, too large, past its deadline, or the controller is gone.
      if (read.end() != CappedRead::End::complete || read.bytes().empty()) return;
      // The status code does not matter: any object the engine sends is its state.
      const auto state = nlohmann::json::parse(read.bytes().begin(), read.bytes().end(), nullptr,
                                               /*allow_exceptions=*/false);
      if (state.is_object()) done->owner.applyState(state);
    });
  }

  StatusController& owner;
  std::vector<std::uint8_t> body = std::vector<std::uint8_t>(kMaxStateBytes + 1);  // one more tells too large
  CappedRead read;
};

// A request for `url`, or nothing when the text is not an http(s) URL.
GObjectPtr<SoupMessage> requestFor(const char* method, const std::string& url) {
  GUriPtr uri = parseURL(url);
  if (!uri) return {};
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0') return {};
  if (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0) return {};
  return adopt(soup_message_new_from_uri(method, uri.get()));
}

// No cache and no headers of our own: a plain session with the given time-out. The engine
// is on the loopback address, which no proxy serves: without a proxy resolver the first
// poll loads no proxy modules and reads no proxy settings.
GObjectPtr<SoupSession> sessionWithTimeout(guint seconds) {
  return adopt(soup_session_new_with_options("timeout", seconds, "proxy-resolver", nullptr, nullptr));
}

}  // namespace

StatusController::StatusController(GApplication* application, StatusEvents events,
                                   const std::filesystem::path& bundleRoot)
    : application_(application), events_(std::move(events)), cancellable_(adopt(g_cancellable_new())) {
  // The status menu's commands as application actions: the tray's lines run them and show
  // their enabled state, and the desktop can reach them too.
  const GActionEntry entries[] = {
      {"open", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<StatusController*>(self)->openWindow(); },
       nullptr, nullptr, nullptr, {}},
      {"lock", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<StatusController*>(self)->lockWallet(); },
       nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application_), entries, G_N_ELEMENTS(entries), this);
  item_ = makeTrayItem(g_application_get_dbus_connection(application_), G_ACTION_GROUP(application_),
                       StatusItemEvents{
                           .lookedAt = [this] { refreshSoon(); },
                           .activationToken = [this](std::string token) { activationToken_ = std::move(token); },
                       },
                       bundleRoot);
}

StatusController::~StatusController() {
  g_cancellable_cancel(cancellable_.get());
  g_action_map_remove_action(G_ACTION_MAP(application_), "open");
  g_action_map_remove_action(G_ACTION_MAP(application_), "lock");
}

void StatusController::follow(std::string_view engineBase) {
  engineBase_ = std::string(engineBase);
  pollTimer_.every(kPollIntervalMs, [this] { poll(); });
  poll();
}

void StatusController::refreshSoon() {
  if (!quitting_) poll();
}

void StatusController::openWindow() {
  // On Wayland the compositor raises a window only with a token from the click that asked
  // for it; GTK hands the display's startup id over as that token when the window is
  // presented. Without one from the panel, a token of our own asks for attention instead:
  // GTK's own, tied to an input event the click never gave us, would be refused outright.
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) {
    std::string token = std::exchange(activationToken_, {});
    if (token.empty()) token = attentionToken(display);
    if (!token.empty()) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
  }
  if (events_.openWindow) events_.openWindow();
}

void StatusController::showStopping() {
  quitting_ = true;
  pollTimer_.cancel();
  setTitle(" " + std::string(status_text::kTitleStopping));
}

void StatusController::showStopped() { setTitle(" " + std::string(status_text::kTitleStopped)); }

void StatusController::setTitle(const std::string& title) {
  item_->setTitle(title);
  if (shown_) shown_->title = title;
}

void StatusController::poll() {
  if (engineBase_.empty()) return;
  auto message = requestFor(SOUP_METHOD_GET, engineBase_ + kStatePath);
  if (!message) return;
  if (!pollSession_) pollSession_ = sessionWithTimeout(kPollTimeoutSeconds);
  auto request = std::make_unique<StatePoll>(*this, cancellable_.get());
  GCancellable* cancellable = request->read.cancellable();
  soup_session_send_async(pollSession_.get(), message.get(), G_PRIORITY_DEFAULT, cancellable, StatePoll::onSent,
                          request.release());
}

void StatusController::applyState(const nlohmann::json& state) {
  if (!numbers_) numbers_.emplace(processNumericLocaleId());
  const StatusView view = viewOfState(state, quitting_, [this](double value) { return numbers_->format(value); });
  // Every change goes out over D-Bus to the panel: only what differs is set again.
  if (!shown_ || shown_->title != view.title) item_->setTitle(view.title);
  if (!shown_ || shown_->lock != view.lock || shown_->node != view.node || shown_->balance != view.balance) {
    setLockEnabled(view.lock.enabled);
    item_->show(view);
  }
  shown_ = view;
  // The wallet opened by other means ends a fingerprint lockout.
  if (isTrueMember(state, "unlocked") && events_.walletUnlocked) events_.walletUnlocked();
}

// app.lock follows the Lock line: a locked wallet offers nothing to lock.
void StatusController::setLockEnabled(bool enabled) {
  GAction* action = g_action_map_lookup_action(G_ACTION_MAP(application_), "lock");
  if (action != nullptr && G_IS_SIMPLE_ACTION(action)) g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
}

void StatusController::lockWallet() {
  if (engineBase_.empty()) return;
  auto message = requestFor(SOUP_METHOD_POST, engineBase_ + kLockPath);
  if (!message) return;
  GBytesPtr body(g_bytes_new_static(kLockBody, sizeof kLockBody - 1));
  soup_message_set_request_body_from_bytes(message.get(), "application/json", body.get());
  if (!lockSession_) lockSession_ = sessionWithTimeout(kLockTimeoutSeconds);
  soup_session_send_and_read_async(lockSession_.get(), message.get(), G_PRIORITY_DEFAULT, cancellable_.get(),
                                   onLockAnswer, this);
}

void StatusController::onLockAnswer(GObject* source, GAsyncResult* result, gpointer self) {
  // Whatever came back, the engine's state tells what happened.
  ErrorSlot error;
  GBytesPtr ignored(soup_session_send_and_read_finish(SOUP_SESSION(source), result, error.out()));
  if (error.cancelled()) return;
  static_cast<StatusController*>(self)->poll();
}

}  // namespace tarsel
