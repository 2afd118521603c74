// The status menu's controller side: the item, the engine state poll and the Lock
// command. Requests to the engine fail silently; the next poll shows the real state.
#include "status/status_item.h"

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <string>

#include "app/app.h"
#include "common/url.h"
#include "biometric/flows.h"
#include "status/number_format.h"
#include "status/status_menu.h"
#include "status/tray_item.h"

namespace tarsel {

namespace {

constexpr guint kPollTimeoutSeconds = 5;
constexpr guint kLockTimeoutSeconds = 60;
constexpr char kLockBody[] = "{}";

App* appOf(gpointer data) { return static_cast<App*>(data); }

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

// No cache and no headers of our own: a plain session with the given time-out.
GObjectPtr<SoupSession> sessionWithTimeout(guint seconds) {
  return adopt(soup_session_new_with_options("timeout", seconds, nullptr));
}

// The state object is small: a larger answer is no state. One poll ends within its deadline
// however slowly the bytes come.
constexpr std::size_t kMaxStateBytes = 64 * 1024;
constexpr guint kPollDeadlineSeconds = 8;

// One state poll: the answer's body read in pieces up to the cap, cancelled at the deadline.
struct StatePoll {
  App* app = nullptr;
  GObjectPtr<GCancellable> cancellable = adopt(g_cancellable_new());
  GObjectPtr<GInputStream> stream;
  std::string body;
  std::array<char, 8192> chunk{};
  guint deadline = 0;

  ~StatePoll() {
    if (deadline != 0) g_source_remove(deadline);
  }

  static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<StatePoll> poll(static_cast<StatePoll*>(data));
    poll->stream = adopt(soup_session_send_finish(SOUP_SESSION(source), result, nullptr));
    if (!poll->stream) return;
    readMore(std::move(poll));
  }

  static void readMore(std::unique_ptr<StatePoll> poll) {
    StatePoll* raw = poll.release();
    g_input_stream_read_async(raw->stream.get(), raw->chunk.data(), raw->chunk.size(), G_PRIORITY_DEFAULT,
                              raw->cancellable.get(), onRead, raw);
  }

  static void onRead(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<StatePoll> poll(static_cast<StatePoll*>(data));
    const gssize n = g_input_stream_read_finish(poll->stream.get(), result, nullptr);
    if (n < 0) return;
    if (n > 0) {
      poll->body.append(poll->chunk.data(), static_cast<std::size_t>(n));
      if (poll->body.size() > kMaxStateBytes) return;
      return readMore(std::move(poll));
    }
    if (poll->body.empty()) return;
    // The status code does not matter: any object the engine sends is its state.
    const auto state = nlohmann::json::parse(poll->body, nullptr, /*allow_exceptions=*/false);
    if (!state.is_object()) return;
    poll->app->applyState(state);
  }
};

void onLockAnswer(GObject* source, GAsyncResult* result, gpointer data) {
  // Whatever came back, the engine's state tells what happened.
  GBytesPtr ignored(soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr));
  appOf(data)->pollState();
}

// The status menu's commands as application actions, so the desktop can reach them too.
void addStatusActions(App& app) {
  GApplication* application = g_application_get_default();
  if (application == nullptr) return;
  const GActionEntry entries[] = {
      {"open", [](GSimpleAction*, GVariant*, gpointer data) { appOf(data)->showWindow(); }, nullptr, nullptr,
       nullptr, {}},
      {"lock", [](GSimpleAction*, GVariant*, gpointer data) { appOf(data)->lockWallet(); }, nullptr, nullptr,
       nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application), entries, G_N_ELEMENTS(entries), &app);
}

// app.lock follows the Lock line: a locked wallet offers nothing to lock.
void setLockActionEnabled(bool enabled) {
  GApplication* application = g_application_get_default();
  if (application == nullptr) return;
  GAction* action = g_action_map_lookup_action(G_ACTION_MAP(application), "lock");
  if (action != nullptr && G_IS_SIMPLE_ACTION(action)) g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
}

}  // namespace

void App::buildStatusItem() {
  status = makeTrayItem(*this);
  addStatusActions(*this);
}

void App::pollState() {
  if (engineBase.empty()) return;
  auto message = requestFor(SOUP_METHOD_GET, engineBase + "api/state");
  if (!message) return;
  if (!pollSession) pollSession = sessionWithTimeout(kPollTimeoutSeconds);
  // The controller lives until after the main loop has ended, so completions find it.
  auto poll = std::make_unique<StatePoll>();
  poll->app = this;
  // The poll lives until its last callback, and takes its deadline with it.
  poll->deadline = g_timeout_add_seconds(kPollDeadlineSeconds, [](gpointer data) -> gboolean {
    auto* self = static_cast<StatePoll*>(data);
    self->deadline = 0;
    g_cancellable_cancel(self->cancellable.get());
    return G_SOURCE_REMOVE;
  }, poll.get());
  GCancellable* cancellable = poll->cancellable.get();
  soup_session_send_async(pollSession.get(), message.get(), G_PRIORITY_DEFAULT, cancellable, StatePoll::onSent,
                          poll.release());
}

void App::applyState(const nlohmann::json& state) {
  const DecimalFormatter numbers(processNumericLocaleId());
  const StatusView view =
      viewOfState(state, quitting, [&numbers](double value) { return numbers.format(value); });
  setStatusTitle(view.title);
  menuPause = view.pause;
  menuNode = view.node;
  menuBlocks = view.blocks;
  setLockActionEnabled(menuPause.enabled);
  if (status) status->refresh();
  // The wallet opened by other means ends a fingerprint lockout.
  const auto unlocked = state.find("unlocked");
  if (flows && unlocked != state.end() && unlocked->is_boolean() && unlocked->get<bool>()) {
    flows->noteWalletUnlocked();
  }
}

void App::lockWallet() { requestLock(); }

void App::requestLock() {
  if (engineBase.empty()) return;
  auto message = requestFor(SOUP_METHOD_POST, engineBase + "api/lock");
  if (!message) return;
  GBytesPtr body(g_bytes_new_static(kLockBody, sizeof kLockBody - 1));
  soup_message_set_request_body_from_bytes(message.get(), "application/json", body.get());
  if (!lockSession) lockSession = sessionWithTimeout(kLockTimeoutSeconds);
  soup_session_send_and_read_async(lockSession.get(), message.get(), G_PRIORITY_DEFAULT, nullptr, onLockAnswer,
                                   this);
}

}  // namespace tarsel
