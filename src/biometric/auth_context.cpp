#include "biometric/auth_context.h"

#include "biometric/fprint.h"
#include "common/glib_ptr.h"
#include "common/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <variant>
#include <utility>

namespace tarsel {

// Where the worker waits for a prompt's outcome. Written once, on the main thread (or by
// cancelAll), read by the waiting worker after the wait.
struct PromptCell {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<AuthError> outcome;

  void set(std::optional<AuthError> value) {
    {
      const std::scoped_lock lock(mutex);
      if (done) return;
      done = true;
      outcome = std::move(value);
    }
    ready.notify_all();
  }
  bool isDone() {
    const std::scoped_lock lock(mutex);
    return done;
  }
  std::optional<AuthError> wait() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [this] { return done; });
    return outcome;
  }
};

// One prompt on the main thread: the dialog, then Claim and VerifyStart, the VerifyStatus
// results, and on every way out VerifyStop and Release before the worker hears the outcome.
// Calls are asynchronous so that the main thread never waits for the daemon; at most one
// is in flight, and an outcome that arrives meanwhile is acted on when it returns.
struct FingerprintAuth::Session : std::enable_shared_from_this<FingerprintAuth::Session> {
  FingerprintAuth* owner = nullptr;  // cleared when the owner goes first
  GObjectPtr<GDBusConnection> connection;
  std::string device;
  std::string daemonOwner;  // unique name: results from anyone else are not the daemon's
  PromptText text;
  std::shared_ptr<PromptCell> cell;

  std::unique_ptr<PromptView> view;
  guint statusSubscription = 0;
  guint ownerSubscription = 0;
  gulong closedHandler = 0;
  bool claimed = false;
  bool verifying = false;
  bool deviceGone = false;  // no further calls on the device
  bool inFlight = false;
  bool finished = false;
  bool ended = false;
  int noMatches = 0;
  std::optional<AuthError> outcome;

  void start() {
    GDBusConnection* c = connection.get();
    statusSubscription = g_dbus_connection_signal_subscribe(
        c, daemonOwner.c_str(), fprint::kDeviceIface, "VerifyStatus", device.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onVerifyStatus, weakHandle(), deleteWeak);
    ownerSubscription = g_dbus_connection_signal_subscribe(
        c, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        fprint::kBusName, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, weakHandle(), deleteWeak);
    closedHandler = g_signal_connect_data(c, "closed", G_CALLBACK(onClosed), weakHandle(),
                                          +[](gpointer p, GClosure*) { deleteWeak(p); }, GConnectFlags{});

    std::weak_ptr<Session> weak = weak_from_this();
    PromptActions actions;
    actions.fallback = [weak] {
      if (auto s = weak.lock()) s->finish(AuthError::of(AuthCode::userFallback));
    };
    actions.cancel = [weak] {
      if (auto s = weak.lock()) s->finish(AuthError::of(AuthCode::userCancel));
    };
    if (owner != nullptr && owner->options_.presenter) view = owner->options_.presenter(text, std::move(actions));

    call("Claim", g_variant_new("(s)", ""), [](Session& s, const GError* error) {
      if (error == nullptr) s.claimed = true;
      if (s.finished) return;
      if (error != nullptr) return s.finish(mapCallError(error));
      s.startVerify();
    });
  }

  void startVerify() {
    call("VerifyStart", g_variant_new("(s)", "any"), [](Session& s, const GError* error) {
      if (error == nullptr) s.verifying = true;
      if (error != nullptr && !s.finished) s.finish(mapCallError(error));
    });
  }

  // No-match and retry results that end a scan: stop, then verify again.
  void restartVerify() {
    call("VerifyStop", nullptr, [](Session& s, const GError* error) {
      if (error == nullptr) s.verifying = false;
      if (s.finished) return;
      if (error != nullptr) return s.finish(mapCallError(error));
      s.startVerify();
    });
  }

  void onResult(std::string_view result, bool done) {
    if (finished) return;
    if (result == "verify-match") {
      if (owner != nullptr) owner->noteMatch();
      return finish(std::nullopt);
    }
    if (result == "verify-no-match") {
      if (owner != nullptr && owner->noteFailedMatch()) return finish(AuthError::of(AuthCode::biometryLockout));
      if (++noMatches >= kPromptNoMatches) return finish(AuthError::of(AuthCode::authenticationFailed));
      setStatus("Try again");
      return restartVerify();
    }
    if (result == "verify-disconnected") {
      deviceGone = true;
      return finish(AuthError::of(AuthCode::systemCancel));
    }
    const std::string_view hint = fprint::retryHint(result);
    if (!hint.empty()) {
      setStatus(hint);
      if (done) restartVerify();
      return;
    }
    if (done) {
      // verify-unknown-error, or a result this host does not know that ends the scan.
      return finish(AuthError::other("the fingerprint reader reported " + std::string(result)));
    }
  }

  void setStatus(std::string_view status) {
    if (view) view->setStatus(status);
  }

  // The outcome is known. Unless `now`, the worker hears it only once the device is let go;
  // `now` (the host quits) tells the worker at once and lets go of the device after.
  void finish(std::optional<AuthError> result, bool now = false) {
    if (finished) return;
    finished = true;
    outcome = std::move(result);
    if (view) view->settle();
    if (now) {
      cell->set(outcome);
      view.reset();
    }
    if (!inFlight) windDown();
  }

  void windDown() {
    if (verifying && !deviceGone) {
      return call("VerifyStop", nullptr, [](Session& s, const GError*) { s.verifying = false; });
    }
    if (claimed && !deviceGone) {
      return call("Release", nullptr, [](Session& s, const GError*) { s.claimed = false; });
    }
    end();
  }

  void end() {
    if (ended) return;
    ended = true;
    auto keep = shared_from_this();
    view.reset();
    unsubscribe();
    cell->set(outcome);
    if (owner != nullptr && owner->active_.get() == this) owner->active_.reset();
  }

  void unsubscribe() {
    if (statusSubscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), statusSubscription);
    if (ownerSubscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), ownerSubscription);
    if (closedHandler != 0) g_signal_handler_disconnect(connection.get(), closedHandler);
    statusSubscription = ownerSubscription = 0;
    closedHandler = 0;
  }

  // --- one asynchronous call on the device ---
  using Then = void (*)(Session&, const GError*);
  struct Pending {
    std::shared_ptr<Session> session;
    Then then;
  };

  void call(const char* method, GVariant* params, Then then) {
    if (deviceGone) {
      if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
      if (finished) return end();
      return finish(AuthError::of(AuthCode::systemCancel));
    }
    inFlight = true;
    g_dbus_connection_call(connection.get(), fprint::kBusName, device.c_str(), fprint::kDeviceIface, method, params,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, onReply,
                           std::make_unique<Pending>(Pending{shared_from_this(), then}).release());
  }

  static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Session& s = *pending->session;
    ErrorSlot error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    s.inFlight = false;
    const bool wasFinished = s.finished;
    pending->then(s, error.get());
    // An outcome that came while the call was out, or the next step of winding down. (An
    // outcome reached inside `then` winds down by itself.)
    if (wasFinished && !s.inFlight) s.windDown();
  }

  static AuthError mapCallError(const GError* error) {
    const std::string name = fprint::remoteErrorName(error);
    if (name == "AlreadyInUse") return AuthError::of(AuthCode::systemCancel, fprint::remoteErrorMessage(error));
    if (name == "NoSuchDevice" || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.NoReply" ||
        (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED)) {
      return AuthError::of(AuthCode::systemCancel, fprint::remoteErrorMessage(error));
    }
    return AuthError::other(fprint::remoteErrorMessage(error));
  }

  // --- signals ---
  // A weak reference owned by a signal subscription, freed by deleteWeak.
  gpointer weakHandle() { return std::make_unique<std::weak_ptr<Session>>(weak_from_this()).release(); }
  static void deleteWeak(gpointer p) { std::unique_ptr<std::weak_ptr<Session>> owned(static_cast<std::weak_ptr<Session>*>(p)); }

  static void onVerifyStatus(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
    auto s = static_cast<std::weak_ptr<Session>*>(data)->lock();
    if (!s || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return;
    const gchar* result = nullptr;
    gboolean done = FALSE;
    g_variant_get(parameters, "(&sb)", &result, &done);
    s->onResult(result, done != FALSE);
  }

  static void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
    auto s = static_cast<std::weak_ptr<Session>*>(data)->lock();
    if (!s || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    if (s->daemonOwner == newOwner) return;
    s->gone();
  }

  static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
    if (auto s = static_cast<std::weak_ptr<Session>*>(data)->lock()) s->gone();
  }

  // The daemon left the bus, or the bus went away: nothing more can be asked of it.
  void gone() {
    deviceGone = true;
    if (finished) {
      if (!inFlight) end();
      return;
    }
    finish(AuthError::of(AuthCode::systemCancel));
  }

  static constexpr int kCallTimeoutMs = 10000;
};

FingerprintAuth::FingerprintAuth(Options options) : options_(std::move(options)) {
  if (options_.user.empty()) options_.user = g_get_user_name();
}

FingerprintAuth::~FingerprintAuth() {
  cancelAll();
  if (active_) active_->owner = nullptr;
}

namespace {

struct Checked {
  fprint::Daemon daemon;
  std::string device;
};

// The daemon, its default device, prints of the user, the key store, the lockout.
std::variant<Checked, AuthError> check(const FingerprintAuth::Options& options, bool locked) {
  const std::string address = options.busAddress.empty() ? fprint::systemBusAddress() : options.busAddress;
  auto daemon = fprint::Daemon::connect(address);
  if (auto* error = std::get_if<AuthError>(&daemon)) return *error;
  auto& d = std::get<fprint::Daemon>(daemon);
  auto device = d.defaultDevice();
  if (auto* error = std::get_if<AuthError>(&device)) return *error;
  auto fingers = d.enrolledFingers(std::get<std::string>(device), options.user);
  if (auto* error = std::get_if<AuthError>(&fingers)) return *error;
  if (std::get<std::vector<std::string>>(fingers).empty()) return AuthError::of(AuthCode::biometryNotEnrolled);
  if (options.keyStoreCheck) {
    if (auto missing = options.keyStoreCheck()) return AuthError::other(*missing);
  }
  if (locked) return AuthError::of(AuthCode::biometryLockout);
  return Checked{std::move(d), std::get<std::string>(std::move(device))};
}

}  // namespace

std::optional<AuthError> FingerprintAuth::canEvaluate() {
  auto checked = check(options_, lockedOut());
  if (auto* error = std::get_if<AuthError>(&checked)) return *error;
  return std::nullopt;
}

Availability FingerprintAuth::touchIDAvailability() {
  // A daemon with a device counts as the Touch ID kind of sensor, so there is no
  // "no sensor of that kind" case here.
  const auto error = canEvaluate();
  if (!error) return {true, ""};
  return {false, describeAuthError(error).message};
}

std::optional<nlohmann::json> FingerprintAuth::evaluateTouchID(AuthContext& context, std::string_view reason) {
  const auto error = evaluate(context, reason);
  if (context.evaluated()) return std::nullopt;
  const AuthWording wording = describeAuthError(error);
  return nlohmann::json{{"ok", false}, {"code", wording.kind}, {"message", wording.message}};
}

std::optional<AuthError> FingerprintAuth::evaluate(AuthContext& context, std::string_view reason) {
  context.fingers_.reset();
  {
    const std::scoped_lock lock(mutex_);
    if (quitting_) return AuthError::of(AuthCode::appCancel);
  }
  if (g_main_context_is_owner(g_main_context_default())) {
    return AuthError::other("the fingerprint prompt cannot be waited for on the main thread");
  }
  auto checked = check(options_, lockedOut());
  if (auto* refused = std::get_if<AuthError>(&checked)) return *refused;
  auto& [daemon, device] = std::get<Checked>(checked);

  auto session = std::make_shared<Session>();
  session->owner = this;
  session->connection = retain(daemon.connection());
  session->device = device;
  session->daemonOwner = daemon.owner();
  session->text = PromptText{options_.product, options_.product + " is trying to " + shapeReason(reason),
                             context.fallbackTitle(), context.cancelTitle()};
  session->cell = std::make_shared<PromptCell>();
  if (session->daemonOwner.empty()) return AuthError::of(AuthCode::biometryNotAvailable);

  auto cell = session->cell;
  {
    const std::scoped_lock lock(mutex_);
    if (quitting_) return AuthError::of(AuthCode::appCancel);
    waiting_.push_back(cell);
  }
  postToMainThread([s = std::move(session)] {
    // Cancelled before it came up: the owner may be gone by now.
    if (s->cell->isDone()) return;
    FingerprintAuth* owner = s->owner;
    bool quitting = false;
    {
      const std::scoped_lock lock(owner->mutex_);
      quitting = owner->quitting_;
    }
    if (quitting) {
      s->cell->set(AuthError::of(AuthCode::appCancel));
    } else {
      owner->active_ = s;
      s->start();
    }
  });

  auto outcome = cell->wait();
  {
    const std::scoped_lock lock(mutex_);
    std::erase_if(waiting_, [&](const std::weak_ptr<PromptCell>& w) { return w.expired() || w.lock() == cell; });
  }
  if (outcome) return outcome;

  // Passed: the key is bound to the finger set of this moment.
  auto fingers = daemon.enrolledFingers(device, options_.user);
  if (auto* e = std::get_if<AuthError>(&fingers)) return *e;
  context.fingers_ = std::move(std::get<std::vector<std::string>>(fingers));
  return std::nullopt;
}

bool FingerprintAuth::noteFailedMatch() {
  const std::scoped_lock lock(mutex_);
  if (++failuresInRow_ >= kLockoutFailures) locked_ = true;
  return locked_;
}

void FingerprintAuth::noteMatch() {
  const std::scoped_lock lock(mutex_);
  failuresInRow_ = 0;
}

void FingerprintAuth::noteWalletUnlocked() {
  const std::scoped_lock lock(mutex_);
  failuresInRow_ = 0;
  locked_ = false;
}

bool FingerprintAuth::lockedOut() const {
  const std::scoped_lock lock(mutex_);
  return locked_;
}

void FingerprintAuth::cancelAll() {
  std::vector<std::weak_ptr<PromptCell>> waiting;
  {
    const std::scoped_lock lock(mutex_);
    quitting_ = true;
    waiting.swap(waiting_);
  }
  if (active_) active_->finish(AuthError::of(AuthCode::appCancel), true);
  for (auto& w : waiting) {
    if (auto cell = w.lock()) cell->set(AuthError::of(AuthCode::appCancel));
  }
}

}  // namespace tarsel
