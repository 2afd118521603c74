/*
 * Runs one prompt's verification by the unlock service on the main thread, and the PromptCell in
 * which a worker thread waits for its outcome. start subscribes to the service's VerifyStatus and
 * VerifyEnded signals, to owner changes of its name and to the connection closing. It then shows
 * the prompt and sends Verify, CreateKey or Open asynchronously. The reply carries the
 * verification id and moves the stage from starting to verifying. Status signals then drive the
 * dialog and the no-match count, while decide, settleAs and quitNow record the host's own outcome
 * in decided. endWith drops the view, the subscriptions and the channel and writes the cell,
 * although quitNow writes the cell earlier on its own.
 */
#include "biometric/fingerprint/verify_session.h"

#include "biometric/base/fingerprint_texts.h"
#include "biometric/fingerprint/fprint.h"
#include "common/main_thread.h"

#include "common/unlock_interface.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

namespace tarsel {

// A bare error is treated as an unmatched result with no key failure and no received bytes.
void PromptCell::set(std::optional<AuthError> value) { set(PromptResult{std::move(value), false, std::nullopt, {}}); }

void PromptCell::set(PromptResult result) {
  {
    const std::scoped_lock lock(mutex);
    // The first write wins: after quitNow has set app cancel, the later endWith from VerifyEnded
    // changes nothing.
    if (done) return;
    done = true;
    outcome = std::move(result.error);
    matched = result.matched;
    keyFailure = std::move(result.keyFailure);
    received = std::move(result.received);
  }
  // Notified after the lock is released; every waiter reads the same stored outcome.
  ready.notify_all();
}

bool PromptCell::isDone() {
  const std::scoped_lock lock(mutex);
  return done;
}

std::optional<AuthError> PromptCell::wait() {
  std::unique_lock lock(mutex);
  // The predicate handles spurious wake-ups and a set that came before the wait.
  ready.wait(lock, [this] { return done; });
  // Only the error is returned; a caller wanting matched, keyFailure or received reads those
  // fields after the wait.
  return outcome;
}

// endWith has already closed the channel and unsubscribed when the stage is ended; this covers a
// session dropped before that.
FingerprintAuth::Session::~Session() {
  if (channel >= 0) ::close(channel);
  if (stage != Stage::ended) unsubscribe();
}

void FingerprintAuth::Session::start() {
  GDBusConnection* c = connection.get();
  // Filtering on the service's unique name ignores the same signals sent by any other peer.
  statusSubscription = g_dbus_connection_signal_subscribe(
      c, service.c_str(), unlock::kInterface, "VerifyStatus", unlock::kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onVerifyStatus, weakHandle(), deleteWeak);
  endedSubscription = g_dbus_connection_signal_subscribe(
      c, service.c_str(), unlock::kInterface, "VerifyEnded", unlock::kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onVerifyEnded, weakHandle(), deleteWeak);
  // The arg0 filter limits NameOwnerChanged to the unlock service's well-known name.
  ownerSubscription = g_dbus_connection_signal_subscribe(
      c, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      unlock::kBusName, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, weakHandle(), deleteWeak);
  // The destroy notify frees the weak handle when the handler is disconnected.
  closed = SignalConnection(c, g_signal_connect_data(c, "closed", G_CALLBACK(onClosed), weakHandle(),
                                        +[](gpointer p, GClosure*) { deleteWeak(p); }, GConnectFlags{}));

  std::weak_ptr<Session> weak = weak_from_this();
  PromptActions actions;
  actions.fallback = [weak] {
    if (auto s = weak.lock()) s->decide(AuthError::of(AuthCode::userFallback));
  };
  actions.cancel = [weak] {
    if (auto s = weak.lock()) s->decide(AuthError::of(AuthCode::userCancel));
  };
  // Without an owner or a presenter there is no dialog, and setStatus then does nothing.
  if (owner != nullptr && owner->options_.presenter) view = owner->options_.presenter(text, std::move(actions));

  GObjectPtr<GUnixFDList> handed;
  const char* method = "Verify";
  GVariant* parameters = nullptr;
  if (request.kind == KeyRequest::Kind::none) {
    // A plain verification sends only the number of tries; no socket pair is made.
    parameters = g_variant_new("(u)", tries);
  } else {
    int fds[2] = {-1, -1};
    // SEQPACKET keeps message boundaries, so receive can check a single message's length. NONBLOCK
    // means receive never stalls the main thread.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
      return endWith(AuthError::other(std::string("no channel for the unlock service: ") + g_strerror(errno)));
    }
    channel = fds[0];
    ErrorSlot error;
    handed = adopt(g_unix_fd_list_new());
    const int index = g_unix_fd_list_append(handed.get(), fds[1], error.out());
    ::close(fds[1]);  // the list holds its own copy, which goes once the call is sent
    // On failure, endWith still closes channel, which already holds our end.
    if (index < 0) return endWith(AuthError::other("no channel for the unlock service: " + error.message()));
    if (request.kind == KeyRequest::Kind::create) {
      method = "CreateKey";
      parameters = g_variant_new("(hu)", index, tries);
    } else {
      method = "Open";
      GVariant* key = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, request.blob.data(), request.blob.size(), 1);
      GVariant* point = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, request.point.data(), request.point.size(), 1);
      // "@ay" takes the two prebuilt byte arrays as they are, followed by the fd-list index of the
      // passed end and the tries.
      parameters = g_variant_new("(@ay@ayhu)", key, point, index, tries);
    }
  }
  // The pending call holds a strong reference on the heap, so the session lives until
  // onVerifyReply frees it. Signals hold only weak references.
  g_dbus_connection_call_with_unix_fd_list(
      connection.get(), service.c_str(), unlock::kObjectPath, unlock::kInterface, method, parameters,
      G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NONE, fprint::kCallTimeoutMs, handed.get(), nullptr, onVerifyReply,
      std::make_unique<std::shared_ptr<Session>>(shared_from_this()).release());
}

void FingerprintAuth::Session::onVerifyReply(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the reference that start released, so it is freed when this callback returns.
  const std::unique_ptr<std::shared_ptr<Session>> owned(static_cast<std::shared_ptr<Session>*>(data));
  Session& s = **owned;
  ErrorSlot error;
  GVariantPtr reply(
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr, result, error.out()));
  // The session may already have ended through gone(); the reply is then ignored.
  if (s.stage == Stage::ended) return;
  if (!reply) {
    // Refused before it started; a button pressed meanwhile still says how it ended.
    if (s.decided) return s.endWith(*s.decided);
    // Remote error names are mapped as for VerifyEnded; errors without a service name count as
    // system cancel only when the peer or bus is gone.
    return s.endWith(
        mapServiceError(fprint::remoteErrorName(error.get()), fprint::remoteErrorMessage(error.get()), error.get()));
  }
  guint64 id = 0;
  g_variant_get(reply.get(), "(t)", &id);
  s.id = id;
  // From here on, status and end signals carrying this id are accepted.
  s.stage = Stage::verifying;
  // A button pressed (or a quit) while Verify was out.
  if (s.decided) s.cancelVerification();
}

// The first decision wins. During starting there is no id to cancel yet, so onVerifyReply sends
// the Cancel once the id arrives.
void FingerprintAuth::Session::decide(std::optional<AuthError> result) {
  if (decided || stage == Stage::ended) return;
  decided = std::move(result);
  if (view) view->settle();
  if (stage == Stage::verifying) cancelVerification();
}

// Fire and forget: the ending comes by VerifyEnded, or by gone() if the service vanishes. The
// cancelling stage makes onResult ignore later results.
void FingerprintAuth::Session::cancelVerification() {
  stage = Stage::cancelling;
  g_dbus_connection_call(connection.get(), service.c_str(), unlock::kObjectPath, unlock::kInterface, "Cancel",
                         g_variant_new("(t)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, fprint::kCallTimeoutMs,
                         nullptr, nullptr, nullptr);
}

void FingerprintAuth::Session::quitNow() {
  // Records app cancel first, so VerifyEnded or gone later ends the session with it and the
  // service is still told to stop.
  decide(AuthError::of(AuthCode::appCancel));
  if (stage == Stage::ended) return;
  // Wakes the worker now instead of after VerifyEnded; the session stays subscribed until the
  // service ends the verification.
  cell->set(AuthError::of(AuthCode::appCancel));
  view.reset();
}

void FingerprintAuth::Session::onResult(std::string_view result) {
  // Only results of a running, undecided verification count; after a Cancel or a settle they are
  // dropped.
  if (stage != Stage::verifying || decided) return;
  if (result == "verify-match") {
    // A match is only noted here; the session ends when VerifyEnded arrives, which may also carry
    // the key work's result.
    if (owner != nullptr) owner->noteMatch();
    return;
  }
  if (result == "verify-no-match") {
    ++noMatches;
    // The service ends the verification itself at the last allowed no-match.
    if (owner != nullptr && owner->noteFailedMatch()) return settleAs(AuthError::of(AuthCode::biometryLockout));
    // With tries 2, the second no-match settles as failed, even if kPromptNoMatches is larger.
    if (noMatches >= kPromptNoMatches || static_cast<unsigned>(noMatches) >= tries) {
      return settleAs(AuthError::of(AuthCode::authenticationFailed));
    }
    return setStatus(fingerprint_text::kTryAgain);
  }
  const std::string_view hint = fprint::retryHint(result);
  // Results without a hint leave the status line unchanged.
  if (!hint.empty()) setStatus(hint);
}

// Reached only from onResult after it checked that nothing was decided. Unlike decide, it sends no
// Cancel.
void FingerprintAuth::Session::settleAs(AuthError error) {
  decided = std::move(error);
  if (view) view->settle();
}

void FingerprintAuth::Session::onEnded(std::string_view errorName, std::string_view message) {
  if (stage == Stage::ended) return;
  if (decided) {
    // A match that came before the host's own decision still counts as a match only
    // when the host did not decide otherwise.
    return endWith(*decided);
  }
  // An empty error name means the service reports success.
  if (errorName.empty()) {
    if (request.kind == KeyRequest::Kind::none) return endWith(PromptResult{std::nullopt, true, std::nullopt, {}});
    auto received = receive();
    // For a key request, success also needs one valid message on the channel; otherwise it is an
    // error, not a match.
    if (!received) return endWith(AuthError::other("the unlock service sent no valid result"));
    return endWith(PromptResult{std::nullopt, true, std::nullopt, std::move(*received)});
  }
  // Names outside the service's prefix get an empty short name and fall through to
  // mapServiceError.
  const std::string_view shortName = std::string_view(errorName).starts_with(unlock::kErrorPrefix)
                                         ? errorName.substr(unlock::kErrorPrefix.size())
                                         : std::string_view{};
  // After a match, the key's own refusal; before one, a service without a TPM.
  if (shortName == "KeyRefused" || shortName == "KeyNotUsable") {
    const auto kind = shortName == "KeyRefused" ? KeyFailure::Kind::refused : KeyFailure::Kind::notUsable;
    // matched stays true: the finger matched, and only the key work failed.
    return endWith(PromptResult{std::nullopt, true, KeyFailure{kind, std::string(message)}, {}});
  }
  if (shortName == "NoTPM") {
    // A failed outcome that still says why there is no key work.
    return endWith(PromptResult{AuthError::other(std::string(message)), false,
                                KeyFailure{KeyFailure::Kind::noTpm, std::string(message)}, {}});
  }
  endWith(mapServiceError(std::string(errorName), std::string(message), nullptr));
}

std::optional<SecretBytes> FingerprintAuth::Session::receive() {
  if (channel < 0) return std::nullopt;
  // Sized for the largest message a create may send.
  SecretBytes message(unlock::kPointSize + unlock::kMaxKeyBlob);
  ssize_t n = -1;
  do {
    // MSG_TRUNC makes recv return the datagram's real length, so an oversized message fails the
    // fits check instead of being silently cut.
    n = ::recv(channel, message.data(), message.size(), MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  // open must send exactly kSharedSize bytes. create must send more than kPointSize and no more
  // than the buffer holds.
  const bool fits = request.kind == KeyRequest::Kind::open
                        ? n == static_cast<ssize_t>(unlock::kSharedSize)
                        : n > static_cast<ssize_t>(unlock::kPointSize) && n <= static_cast<ssize_t>(message.size());
  if (!fits) return std::nullopt;
  message.shrink(static_cast<std::size_t>(n));
  std::uint8_t more = 0;
  ssize_t end = -1;
  do {
    // Only 0 (the service closed its end) passes. A second message, or nothing yet (-1 with
    // EAGAIN), rejects the result.
    end = ::recv(channel, &more, 1, MSG_DONTWAIT);
  } while (end < 0 && errno == EINTR);
  if (end != 0) return std::nullopt;
  return message;
}

AuthError FingerprintAuth::Session::mapServiceError(const std::string& name, const std::string& message, const GError* error) {
  const std::string_view prefix = unlock::kErrorPrefix;
  const std::string_view shortName = std::string_view(name).starts_with(prefix)
                                         ? std::string_view(name).substr(prefix.size())
                                         : std::string_view{};
  // A no-match ending maps to authentication failed, like the no-match limit in onResult.
  if (shortName == "NoMatch") return AuthError::of(AuthCode::authenticationFailed);
  if (shortName == "Disconnected" || shortName == "DeviceInUse" || shortName == "NoDevice" ||
      shortName == "Cancelled" || shortName == "Busy") {
    return AuthError::of(AuthCode::systemCancel, message);
  }
  if (shortName == "NotAuthorized") return AuthError::refused(ServiceRefusal::notAuthorized, message);
  if (shortName == "RateLimited") return AuthError::refused(ServiceRefusal::rateLimited, message);
  // Non-service errors count as system cancel only when the peer or the bus is gone; the rest are
  // general failures.
  if (shortName.empty() && error != nullptr && fprintd::isGone(error)) {
    return AuthError::of(AuthCode::systemCancel, message);
  }
  return AuthError::other(message);
}

void FingerprintAuth::Session::setStatus(std::string_view status) {
  if (view) view->setStatus(status);
}

void FingerprintAuth::Session::endWith(std::optional<AuthError> error) { endWith(PromptResult{std::move(error), false, std::nullopt, {}}); }

void FingerprintAuth::Session::endWith(PromptResult ended) {
  if (stage == Stage::ended) return;
  stage = Stage::ended;
  // Resetting the owner's active_ may drop the last strong reference; keep holds the session until
  // this returns.
  auto keep = shared_from_this();
  // The view and subscriptions go before the cell is set, so the dialog is down before the worker
  // wakes.
  view.reset();
  unsubscribe();
  if (channel >= 0) ::close(channel);
  channel = -1;
  cell->set(std::move(ended));
  // Only cleared if the owner's active session is still this one.
  if (owner != nullptr && owner->active_.get() == this) owner->active_.reset();
}

void FingerprintAuth::Session::unsubscribe() {
  // Ids are zeroed, so a second call does not unsubscribe again.
  for (guint* id : {&statusSubscription, &endedSubscription, &ownerSubscription}) {
    if (*id != 0) g_dbus_connection_signal_unsubscribe(connection.get(), *id);
    *id = 0;
  }
  closed.disconnect();
}

// Each subscription gets its own heap weak_ptr, freed by deleteWeak when that subscription goes.
gpointer FingerprintAuth::Session::weakHandle() { return std::make_unique<std::weak_ptr<Session>>(weak_from_this()).release(); }

void FingerprintAuth::Session::deleteWeak(gpointer p) { std::unique_ptr<std::weak_ptr<Session>> owned(static_cast<std::weak_ptr<Session>*>(p)); }

void FingerprintAuth::Session::onVerifyStatus(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  // The lock fails once the session is destroyed, so late signals are dropped.
  auto s = static_cast<std::weak_ptr<Session>*>(data)->lock();
  // A signal with the wrong signature is ignored rather than unpacked.
  if (!s || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tsb)"))) return;
  guint64 id = 0;
  const gchar* result = nullptr;
  gboolean done = FALSE;
  g_variant_get(parameters, "(t&sb)", &id, &result, &done);
  // While starting, the id is still 0 and unknown, so nothing can be matched to this session. The
  // done flag is not used.
  if (s->stage == Stage::starting || id != s->id) return;  // not this verification's
  s->onResult(result);
}

void FingerprintAuth::Session::onVerifyEnded(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  auto s = static_cast<std::weak_ptr<Session>*>(data)->lock();
  if (!s || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tss)"))) return;
  guint64 id = 0;
  const gchar* error = nullptr;
  const gchar* message = nullptr;
  g_variant_get(parameters, "(t&s&s)", &id, &error, &message);
  // The same id check as for status, so an ending from another verification cannot end this one.
  if (s->stage == Stage::starting || id != s->id) return;
  s->onEnded(error, message);
}

void FingerprintAuth::Session::onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  auto s = static_cast<std::weak_ptr<Session>*>(data)->lock();
  if (!s || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* newOwner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
  // Nothing is done while the name still belongs to our service; losing it, or a new owner, means
  // no VerifyEnded will come.
  if (s->service == newOwner) return;
  s->gone();
}

void FingerprintAuth::Session::onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  if (auto s = static_cast<std::weak_ptr<Session>*>(data)->lock()) s->gone();
}

// A host decision already made still sets the outcome; otherwise it is system cancel.
void FingerprintAuth::Session::gone() { endWith(decided ? *decided : std::optional<AuthError>(AuthError::of(AuthCode::systemCancel))); }


}  // namespace tarsel
