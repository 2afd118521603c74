// One verification for one caller, as a state machine over fprintd's device calls. Only
// service.cpp includes this.
#pragma once

#include "unlockd/service.h"

#include "common/fprintd.h"
#include "unlockd/key_work.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsel::unlock {

// One verification for one caller, as a state machine over the device calls, and what is
// done with the caller's device key on a match (`work`: none for a plain match). At most one
// call to fprintd is out at a time; an outcome that is reached meanwhile (a cancel, the
// caller leaving, the time limit) is acted on when that call returns. Every way out goes
// through VerifyStop (when verifying) and Release (when claimed), unless the device or the
// daemon is gone, before VerifyEnded is sent.
class Verification : public std::enable_shared_from_this<Verification> {
 public:
  enum class Stage {
    resolving,   // asking the bus for fprintd and fprintd for its default device
    claiming,    // Claim out
    listing,     // claimed, ListEnrolledFingers out (the key's auth depends on them)
    starting,    // claimed, VerifyStart out
    verifying,   // claimed, verify running: results are acted on only here
    restarting,  // claimed, VerifyStop out, VerifyStart next
    stopping,    // claimed, VerifyStop out, Release next
    releasing,   // Release out
    ended,
  };

  // fd: the caller's channel for the key work's result (owned; -1 without work).
  Verification(Service& service, std::uint64_t id, uid_t uid, std::string user, std::string caller, int fd,
               unsigned tries, std::unique_ptr<KeyWork> work)
      : service_(service), id_(id), uid_(uid), user_(std::move(user)), caller_(std::move(caller)), fd_(fd),
        triesLeft_(tries), work_(std::move(work)) {}
  Verification(const Verification&) = delete;
  Verification& operator=(const Verification&) = delete;
  ~Verification() { closeFd(); }

  std::uint64_t id() const noexcept { return id_; }
  uid_t uid() const noexcept { return uid_; }
  const std::string& caller() const noexcept { return caller_; }
  // Whether it claimed the reader, and whether a finger was on it meanwhile.
  bool heldReader() const noexcept { return heldReader_; }
  bool fingerResult() const noexcept { return fingerResult_; }

  void start() {
    GDBusConnection* c = connection();
    // The caller leaving the bus cancels; nothing is sent to it any more.
    callerWatch_ = g_bus_watch_name_on_connection(c, caller_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                  onCallerVanished, weakHandle(), deleteWeak);
    timeLimit_ = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, service_.options_.timeLimitSeconds, onTimeLimit,
                                            weakHandle(), deleteWeak);
    // fprintd is started on demand and ends when idle: start it first.
    busCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
            g_variant_new("(su)", fprintd::kBusName, 0u), G_VARIANT_TYPE("(u)"), &Verification::onActivated);
  }

  // Cancel, the caller leaving, the time limit: the verification ends with this failure.
  void stop(Failure failure) { finish(std::move(failure)); }
  void callerLeft() {
    callerGone_ = true;
    finish(Failure{Error::cancelled, "the caller left the bus"});
  }

 private:
  using Reply = void (Verification::*)(GVariant* reply, const GError* error);

  GDBusConnection* connection() const { return service_.connection_.get(); }

  // --- the outcome ---
  void finish(std::optional<Failure> failure) {
    if (outcome_ || stage_ == Stage::ended) return;
    outcome_ = std::move(failure);
    if (!*outcome_) {
      // The match: the key work runs now, and its result goes into the caller's channel.
      // It runs on the main loop, as does prepare(): only the verification holding the
      // reader does TPM work, so there is one such command at a time, a few ms (the
      // primary key up to ~100 ms on a slow TPM) during which other calls wait in the queue.
      if (auto refused = handOver()) *outcome_ = std::move(refused);
    }
    work_.reset();
    closeFd();
    if (!inFlight_) proceed();
  }

  // The next step once no call is out and the outcome is known.
  void proceed() {
    if (stage_ == Stage::ended) return;
    const bool active = stage_ == Stage::verifying;
    const bool claimed = active || stage_ == Stage::listing || stage_ == Stage::starting ||
                         stage_ == Stage::restarting || stage_ == Stage::stopping;
    if (active && !deviceGone_) {
      stage_ = Stage::stopping;
      return deviceCall("VerifyStop", nullptr, &Verification::onStopped);
    }
    if (claimed && !deviceGone_) {
      stage_ = Stage::releasing;
      return deviceCall("Release", nullptr, &Verification::onReleased);
    }
    end();
  }

  std::optional<Failure> handOver() {
    if (!work_) return std::nullopt;
    auto result = work_->run();
    if (!result) return std::move(result).error();
    if (fd_ < 0) return Failure{Error::badDescriptor, "the channel is gone"};
    // One message, whole or not at all, never waiting on the caller; then the end of the
    // stream, which the caller requires after it.
    ssize_t n = -1;
    do {
      n = ::send(fd_, result.value().data(), result.value().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    ::shutdown(fd_, SHUT_RDWR);
    if (n != static_cast<ssize_t>(result.value().size())) {
      return Failure{Error::badDescriptor, "the result could not be sent through the channel"};
    }
    return std::nullopt;
  }

  void end() {
    if (stage_ == Stage::ended) return;
    stage_ = Stage::ended;
    auto keep = shared_from_this();
    closeFd();
    if (statusSubscription_ != 0) g_dbus_connection_signal_unsubscribe(connection(), statusSubscription_);
    if (ownerSubscription_ != 0) g_dbus_connection_signal_unsubscribe(connection(), ownerSubscription_);
    statusSubscription_ = ownerSubscription_ = 0;
    if (callerWatch_ != 0) g_bus_unwatch_name(callerWatch_);
    callerWatch_ = 0;
    if (timeLimit_ != 0) g_source_remove(timeLimit_);
    timeLimit_ = 0;
    if (!callerGone_) {
      // Only a recorded match is reported as one.
      static const Failure kUnknown{Error::failed, "the verification ended"};
      const Failure* failure = !outcome_ ? &kUnknown : *outcome_ ? &**outcome_ : nullptr;
      emit("VerifyEnded", g_variant_new("(tss)", id_, failure != nullptr ? errorName(failure->code) : "",
                                        failure != nullptr ? failure->message.c_str() : ""));
    }
    service_.ended(*this);
  }

  void emit(const char* signal, GVariant* parameters) {
    // Addressed to the caller alone: no other connection receives it.
    g_dbus_connection_emit_signal(connection(), caller_.c_str(), kObjectPath, kInterface, signal, parameters,
                                  nullptr);
  }

  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // --- the steps ---
  // Whether or not it could be started, the daemon's owner says whether it runs.
  void onActivated(GVariant*, const GError*) {
    if (outcome_) return proceed();
    busCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            g_variant_new("(s)", fprintd::kBusName), G_VARIANT_TYPE("(s)"), &Verification::onOwner);
  }

  void onOwner(GVariant* reply, const GError*) {
    if (outcome_) return proceed();
    if (reply == nullptr) return finish(Failure{Error::noDevice, "the fingerprint daemon is not running"});
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    fprintdOwner_ = owner;
    // fprintd leaving the bus means the device is gone.
    ownerSubscription_ = g_dbus_connection_signal_subscribe(
        connection(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        fprintd::kBusName, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, weakHandle(), deleteWeak);
    busCall(fprintdOwner_.c_str(), fprintd::kManagerPath, fprintd::kManagerIface, "GetDefaultDevice", nullptr,
            G_VARIANT_TYPE("(o)"), &Verification::onDevice);
  }

  void onDevice(GVariant* reply, const GError* error) {
    if (outcome_) return proceed();
    if (reply == nullptr) return finish(Failure{Error::noDevice, fprintd::remoteErrorMessage(error)});
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    device_ = path;
    // Subscribed before VerifyStart, from the daemon's own unique name on this device only.
    statusSubscription_ = g_dbus_connection_signal_subscribe(
        connection(), fprintdOwner_.c_str(), fprintd::kDeviceIface, "VerifyStatus", device_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onVerifyStatus, weakHandle(), deleteWeak);
    stage_ = Stage::claiming;
    deviceCall("Claim", g_variant_new("(s)", user_.c_str()), &Verification::onClaimed);
  }

  void onClaimed(GVariant* reply, const GError* error) {
    if (reply == nullptr) {
      stage_ = Stage::resolving;  // nothing held
      if (!outcome_) return finish(mapError(error));
      return proceed();
    }
    stage_ = Stage::starting;
    heldReader_ = true;
    if (outcome_) return proceed();
    if (work_) {
      stage_ = Stage::listing;
      return deviceCall("ListEnrolledFingers", g_variant_new("(s)", user_.c_str()), &Verification::onFingers);
    }
    startVerify();
  }

  // The finger set of this moment: the device is claimed, so it cannot change before the
  // match. The key work loads what it can while the finger is awaited.
  void onFingers(GVariant* reply, const GError* error) {
    stage_ = Stage::starting;  // claimed, no verify running
    if (outcome_) return proceedClaimedOnly();
    if (reply == nullptr) return finishClaimed(mapError(error));
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
      return finishClaimed(Failure{Error::failed, "the fingerprint daemon gave no finger list"});
    }
    std::vector<std::string> fingers;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) fingers.emplace_back(name);
    g_variant_iter_free(iter);
    Secret secret;
    std::string why;
    if (!service_.store_.load(uid_, secret, why)) return finishClaimed(Failure{Error::failed, why});
    if (auto refused = work_->prepare(secret, fingers)) return finishClaimed(std::move(*refused));
    startVerify();
  }

  void startVerify() {
    stage_ = Stage::starting;
    deviceCall("VerifyStart", g_variant_new("(s)", "any"), &Verification::onStarted);
  }

  void onStarted(GVariant* reply, const GError* error) {
    if (reply == nullptr) {
      // Claimed, not verifying: Release is what is left.
      if (!outcome_) return finishClaimed(mapError(error));
      return proceedClaimedOnly();
    }
    stage_ = Stage::verifying;
    if (outcome_) return proceed();
  }

  // Claimed but no verify running: only Release is owed.
  void proceedClaimedOnly() {
    if (deviceGone_) return end();
    stage_ = Stage::releasing;
    deviceCall("Release", nullptr, &Verification::onReleased);
  }

  void onRestartStopped(GVariant* reply, const GError* error) {
    if (outcome_) return proceedClaimedOnly();
    if (reply == nullptr) return finishClaimed(mapError(error));
    startVerify();
  }

  void onStopped(GVariant*, const GError*) { proceedClaimedOnly(); }
  void onReleased(GVariant*, const GError*) { end(); }

  // An outcome reached while claimed and not verifying.
  void finishClaimed(Failure failure) {
    outcome_ = std::move(failure);
    work_.reset();
    closeFd();
    proceedClaimedOnly();
  }

  void onResult(std::string_view result, bool done) {
    // Only results of the verify this service started, while it runs.
    if (stage_ != Stage::verifying || outcome_) return;
    emit("VerifyStatus", g_variant_new("(tsb)", id_, std::string(result).c_str(), done ? TRUE : FALSE));
    if (result == "verify-match" || result == "verify-no-match" || fprintd::isRetry(result)) fingerResult_ = true;
    if (result == "verify-match") return finish(std::nullopt);
    if (result == "verify-disconnected") {
      deviceGone_ = true;
      return finish(Failure{Error::disconnected, "the fingerprint reader was disconnected"});
    }
    if (result == "verify-no-match") {
      if (--triesLeft_ == 0) return finish(Failure{Error::noMatch, "the finger did not match"});
      return restart();
    }
    if (!done) return;
    // A retry result that ended the scan: verify again. Anything else that ends it
    // (verify-unknown-error, a result this service does not know) ends the verification.
    if (fprintd::isRetry(result)) return restart();
    finish(Failure{Error::failed, "the fingerprint reader reported " + std::string(result)});
  }

  void restart() {
    stage_ = Stage::restarting;
    deviceCall("VerifyStop", nullptr, &Verification::onRestartStopped);
  }

  // The daemon or the bus went away: no more calls on the device.
  void gone() {
    deviceGone_ = true;
    if (outcome_) {
      if (!inFlight_) end();
      return;
    }
    finish(Failure{Error::disconnected, "the fingerprint daemon left"});
  }

  static Failure mapError(const GError* error) {
    const std::string name = fprintd::remoteErrorName(error);
    const std::string message = fprintd::remoteErrorMessage(error);
    if (name == fprintd::error::kAlreadyInUse) return Failure{Error::deviceInUse, message};
    if (name == fprintd::error::kPermissionDenied) return Failure{Error::permissionDenied, message};
    if (name == fprintd::error::kNoEnrolledPrints) return Failure{Error::failed, message};
    if (fprintd::isGone(error)) return Failure{Error::disconnected, message};
    return Failure{Error::failed, message};
  }

  // --- calls ---
  struct Pending {
    std::shared_ptr<Verification> self;
    Reply then;
  };

  void deviceCall(const char* method, GVariant* params, Reply then) {
    busCall(fprintdOwner_.c_str(), device_.c_str(), fprintd::kDeviceIface, method, params, nullptr, then);
  }

  void busCall(const char* dest, const char* path, const char* iface, const char* method, GVariant* params,
               const GVariantType* replyType, Reply then) {
    inFlight_ = true;
    g_dbus_connection_call(connection(), dest, path, iface, method, params, replyType, G_DBUS_CALL_FLAGS_NONE,
                           fprintd::kCallTimeoutMs, nullptr, onReply,
                           std::make_unique<Pending>(Pending{shared_from_this(), then}).release());
  }

  static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Verification& v = *pending->self;
    ErrorSlot error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    v.inFlight_ = false;
    if (v.stage_ == Stage::ended) return;
    if (reply == nullptr && fprintd::isGone(error.get()) && v.stage_ != Stage::resolving) v.deviceGone_ = true;
    (v.*(pending->then))(reply.get(), error.get());
  }

  // --- signals ---
  gpointer weakHandle() { return std::make_unique<std::weak_ptr<Verification>>(weak_from_this()).release(); }
  static void deleteWeak(gpointer p) {
    std::unique_ptr<std::weak_ptr<Verification>> owned(static_cast<std::weak_ptr<Verification>*>(p));
  }
  static std::shared_ptr<Verification> from(gpointer p) {
    return static_cast<std::weak_ptr<Verification>*>(p)->lock();
  }

  static void onVerifyStatus(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
    auto v = from(data);
    if (!v || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return;
    const gchar* result = nullptr;
    gboolean done = FALSE;
    g_variant_get(parameters, "(&sb)", &result, &done);
    v->onResult(result, done != FALSE);
  }

  static void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
    auto v = from(data);
    if (!v || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    if (v->fprintdOwner_ != newOwner) v->gone();
  }

  static void onCallerVanished(GDBusConnection*, const gchar*, gpointer data) {
    if (auto v = from(data)) v->callerLeft();
  }

  static gboolean onTimeLimit(gpointer data) {
    if (auto v = from(data)) {
      v->timeLimit_ = 0;
      v->stop(Failure{Error::timedOut, "the verification took too long"});
    }
    return G_SOURCE_REMOVE;
  }

  Service& service_;
  const std::uint64_t id_;
  const uid_t uid_;
  const std::string user_;
  const std::string caller_;
  int fd_;
  unsigned triesLeft_;
  std::unique_ptr<KeyWork> work_;

  Stage stage_ = Stage::resolving;
  bool inFlight_ = false;
  bool deviceGone_ = false;
  bool callerGone_ = false;
  bool heldReader_ = false;
  bool fingerResult_ = false;
  // Set once: none inside means matched.
  std::optional<std::optional<Failure>> outcome_;
  std::string fprintdOwner_;
  std::string device_;
  guint statusSubscription_ = 0;
  guint ownerSubscription_ = 0;
  guint callerWatch_ = 0;
  guint timeLimit_ = 0;
};

}  // namespace tarsel::unlock
