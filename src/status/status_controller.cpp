#include "status/status_controller.h"

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/url.h"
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

// One state poll: the answer's body read in pieces up to the cap, cancelled at its deadline
// or with the controller.
struct StatePoll {
  StatePoll(StatusController& owner, GCancellable* controller)
      : owner(owner), controller(retain(controller)) {
    link = g_cancellable_connect(controller, G_CALLBACK(+[](GCancellable*, gpointer own) {
                                   g_cancellable_cancel(static_cast<GCancellable*>(own));
                                 }),
                                 cancellable.get(), nullptr);
    deadline.once(kPollDeadlineMs, [this] { g_cancellable_cancel(cancellable.get()); });
  }
  StatePoll(const StatePoll&) = delete;
  StatePoll& operator=(const StatePoll&) = delete;
  ~StatePoll() { g_cancellable_disconnect(controller.get(), link); }

  static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<StatePoll> poll(static_cast<StatePoll*>(data));
    poll->stream = adopt(soup_session_send_finish(SOUP_SESSION(source), result, nullptr));
    if (poll->stream) readMore(std::move(poll));
  }

  static void readMore(std::unique_ptr<StatePoll> poll) {
    StatePoll* raw = poll.release();
    g_input_stream_read_async(raw->stream.get(), raw->chunk.data(), raw->chunk.size(), G_PRIORITY_DEFAULT,
                              raw->cancellable.get(), onRead, raw);
  }

  static void onRead(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<StatePoll> poll(static_cast<StatePoll*>(data));
    const gssize n = g_input_stream_read_finish(poll->stream.get(), result, nullptr);
    if (n < 0) return;  // failed, past its deadline, or the controller is gone
    if (n > 0) {
      poll->body.append(poll->chunk.data(), static_cast<std::size_t>(n));
      if (poll->body.size() > kMaxStateBytes) return;
      return readMore(std::move(poll));
    }
    if (poll->body.empty()) return;
    // The status code does not matter: any object the engine sends is its state.
    const auto state = nlohmann::json::parse(poll->body, nullptr, /*allow_exceptions=*/false);
    if (state.is_object()) poll->owner.applyState(state);
  }

  StatusController& owner;
  GObjectPtr<GCancellable> controller;
  GObjectPtr<GCancellable> cancellable = adopt(g_cancellable_new());
  gulong link = 0;
  SourceHolder deadline;
  GObjectPtr<GInputStream> stream;
  std::string body;
  std::array<char, 8192> chunk{};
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
  item_ = makeTrayItem(lines_, StatusCommands{
                                   .open = [this] { if (events_.openWindow) events_.openWindow(); },
                                   .lock = [this] { lockWallet(); },
                                   .quit = [this] { if (events_.quit) events_.quit(); },
                               },
                       bundleRoot);
  // The status menu's commands as application actions, so the desktop can reach them too.
  const GActionEntry entries[] = {
      {"open",
       [](GSimpleAction*, GVariant*, gpointer self) {
         auto* status = static_cast<StatusController*>(self);
         if (status->events_.openWindow) status->events_.openWindow();
       },
       nullptr, nullptr, nullptr, {}},
      {"lock", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<StatusController*>(self)->lockWallet(); },
       nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application_), entries, G_N_ELEMENTS(entries), this);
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
  GCancellable* cancellable = request->cancellable.get();
  soup_session_send_async(pollSession_.get(), message.get(), G_PRIORITY_DEFAULT, cancellable, StatePoll::onSent,
                          request.release());
}

void StatusController::applyState(const nlohmann::json& state) {
  if (!numbers_) numbers_.emplace(processNumericLocaleId());
  const StatusView view = viewOfState(state, quitting_, [this](double value) { return numbers_->format(value); });
  // Every change goes out over D-Bus to the panel: only what differs is set again.
  if (!shown_ || shown_->title != view.title) item_->setTitle(view.title);
  if (!shown_ || shown_->lock != view.lock || shown_->node != view.node || shown_->balance != view.balance) {
    lines_.lock = view.lock;
    lines_.node = view.node;
    lines_.balance = view.balance;
    setLockEnabled(lines_.lock.enabled);
    item_->refresh();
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
