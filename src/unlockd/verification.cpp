#include "unlockd/verification.h"

#include "common/fprintd.h"
#include "unlockd/service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace tarsel::unlock {

namespace {

constexpr std::uint64_t kCallTimeoutUsec = static_cast<std::uint64_t>(fprintd::kCallTimeoutMs) * 1000;

// A daemon error's short name ("AlreadyInUse"), or the whole name of any other error.
std::string_view shortName(const BusFailure& failure) {
  std::string_view name = failure.name;
  if (name.starts_with(fprintd::kErrorPrefix)) name.remove_prefix(fprintd::kErrorPrefix.size());
  return name;
}

gboolean onTimeLimit(gpointer data) {
  if (auto v = static_cast<std::weak_ptr<Verification>*>(data)->lock()) v->timedOut();
  return G_SOURCE_REMOVE;
}

void deleteWeak(gpointer data) {
  std::unique_ptr<std::weak_ptr<Verification>> owned(static_cast<std::weak_ptr<Verification>*>(data));
}

}  // namespace

Verification::Verification(Service& service, std::uint64_t id, uid_t uid, std::string user, std::string caller,
                           int fd, unsigned tries, std::unique_ptr<KeyWork> work)
    : service_(service), id_(id), uid_(uid), user_(std::move(user)), caller_(std::move(caller)), fd_(fd),
      triesLeft_(tries), work_(std::move(work)) {}

Verification::~Verification() {
  closeFd();
  if (timeLimit_ != 0) g_source_remove(timeLimit_);
}

sd_bus* Verification::bus() const { return service_.bus_; }

void Verification::watchCaller() {
  // The bus's own word that the caller's unique name is gone; a unique name never comes
  // back, so once gone it stays gone.
  const std::string rule =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='" + caller_ + "'";
  std::weak_ptr<Verification> weak = weak_from_this();
  callerMatch_ = addMatch(
      bus(), rule, "org.freedesktop.DBus",
      [weak](sd_bus_message* message) {
        const char* name = nullptr;
        const char* from = nullptr;
        const char* to = nullptr;
        auto v = weak.lock();
        if (!v || sd_bus_message_read(message, "sss", &name, &from, &to) < 0) return;
        if (to != nullptr && to[0] == '\0') v->callerLeft();
      },
      [weak](bool installed) {
        auto v = weak.lock();
        if (!v) return;
        if (!installed) return v->watchFailed();
        // It may have left before the match was in place.
        MessagePtr ask = newCall(v->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner");
        if (ask && sd_bus_message_append(ask.get(), "s", v->caller_.c_str()) < 0) ask.reset();
        v->callerCheck_ = callAsync(v->bus(), ask.get(), kCallTimeoutUsec,
                                    [weak](sd_bus_message* reply, const BusFailure&) {
                                      auto still = weak.lock();
                                      int has = 1;
                                      if (!still || reply == nullptr || sd_bus_message_read(reply, "b", &has) < 0) {
                                        return;
                                      }
                                      if (has == 0) still->callerLeft();
                                    });
      });
  if (!callerMatch_) watchFailed();
}

void Verification::watchFailed() {
  // Without the watch the service could not tell that the caller left: it does not go on.
  finish(Failure{Error::failed, "the service could not watch the caller"});
}

void Verification::start() {
  if (stage_ != Stage::waiting) return;
  stage_ = Stage::resolving;
  timeLimit_ = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, service_.options_.timeLimitSeconds, onTimeLimit,
                                          std::make_unique<std::weak_ptr<Verification>>(weak_from_this()).release(),
                                          deleteWeak);
  // fprintd is started on demand and ends when idle: start it first.
  MessagePtr call = newCall(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "StartServiceByName");
  if (call && sd_bus_message_append(call.get(), "su", fprintd::kBusName, 0u) < 0) call.reset();
  busCall(std::move(call), &Verification::onActivated);
}

void Verification::timedOut() {
  timeLimit_ = 0;  // the source ends as this returns
  stop(Failure{Error::timedOut, "the verification took too long"});
}

void Verification::callerLeft() {
  callerGone_ = true;
  finish(Failure{Error::cancelled, "the caller left the bus"});
}

// --- the outcome ---

void Verification::finish(std::optional<Failure> failure) {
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
  if (!call_) proceed();
}

// The next step once no call is out and the outcome is known.
void Verification::proceed() {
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

std::optional<Failure> Verification::handOver() {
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

void Verification::end() {
  if (stage_ == Stage::ended) return;
  stage_ = Stage::ended;
  auto keep = shared_from_this();
  closeFd();
  statusMatch_.reset();
  ownerMatch_.reset();
  callerMatch_.reset();
  callerCheck_.reset();
  if (timeLimit_ != 0) g_source_remove(timeLimit_);
  timeLimit_ = 0;
  if (!callerGone_) {
    // Only a recorded match is reported as one.
    static const Failure kUnknown{Error::failed, "the verification ended"};
    const Failure* failure = !outcome_ ? &kUnknown : *outcome_ ? &**outcome_ : nullptr;
    sd_bus_message* signal = nullptr;
    if (sd_bus_message_new_signal(bus(), &signal, kObjectPath, kInterface, "VerifyEnded") >= 0) {
      const MessagePtr owned(signal);
      // Addressed to the caller alone: no other connection receives it.
      if (sd_bus_message_set_destination(signal, caller_.c_str()) >= 0 &&
          sd_bus_message_append(signal, "tss", id_, failure != nullptr ? errorName(failure->code) : "",
                                failure != nullptr ? failure->message.c_str() : "") >= 0) {
        sd_bus_send(bus(), signal, nullptr);
      }
    }
  }
  service_.ended(*this);
}

void Verification::emitStatus(std::string_view result, bool done) {
  sd_bus_message* signal = nullptr;
  if (sd_bus_message_new_signal(bus(), &signal, kObjectPath, kInterface, "VerifyStatus") < 0) return;
  const MessagePtr owned(signal);
  const std::string text(result);
  if (sd_bus_message_set_destination(signal, caller_.c_str()) >= 0 &&
      sd_bus_message_append(signal, "tsb", id_, text.c_str(), done ? 1 : 0) >= 0) {
    sd_bus_send(bus(), signal, nullptr);
  }
}

void Verification::closeFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- the steps ---

// Whether or not it could be started, the daemon's owner says whether it runs.
void Verification::onActivated(sd_bus_message*, const BusFailure&) {
  if (outcome_) return proceed();
  MessagePtr call = newCall(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetNameOwner");
  if (call && sd_bus_message_append(call.get(), "s", fprintd::kBusName) < 0) call.reset();
  busCall(std::move(call), &Verification::onOwner);
}

void Verification::onOwner(sd_bus_message* reply, const BusFailure&) {
  if (outcome_) return proceed();
  const char* owner = nullptr;
  if (reply == nullptr || sd_bus_message_read(reply, "s", &owner) < 0 || owner == nullptr) {
    return finish(Failure{Error::noDevice, "the fingerprint daemon is not running"});
  }
  fprintdOwner_ = owner;
  // fprintd leaving the bus means the device is gone.
  std::weak_ptr<Verification> weak = weak_from_this();
  ownerMatch_ = addMatch(
      bus(),
      std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
          fprintd::kBusName + "'",
      "org.freedesktop.DBus",
      [weak](sd_bus_message* message) {
        const char* name = nullptr;
        const char* from = nullptr;
        const char* to = nullptr;
        auto v = weak.lock();
        if (!v || sd_bus_message_read(message, "sss", &name, &from, &to) < 0 || to == nullptr) return;
        if (v->fprintdOwner_ != to) v->gone();
      },
      [weak](bool installed) {
        if (auto v = weak.lock(); v && !installed) v->watchFailed();
      });
  if (!ownerMatch_) return watchFailed();
  MessagePtr call = newCall(bus(), fprintdOwner_.c_str(), fprintd::kManagerPath, fprintd::kManagerIface,
                            "GetDefaultDevice");
  busCall(std::move(call), &Verification::onDevice);
}

void Verification::onDevice(sd_bus_message* reply, const BusFailure& failure) {
  if (outcome_) return proceed();
  const char* path = nullptr;
  if (reply == nullptr || sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) {
    return finish(Failure{Error::noDevice, reply == nullptr ? failure.message : "the fingerprint daemon has no reader"});
  }
  device_ = path;
  // Subscribed before VerifyStart, from the daemon's own unique name on this device only.
  std::weak_ptr<Verification> weak = weak_from_this();
  statusMatch_ = addMatch(
      bus(),
      "type='signal',sender='" + fprintdOwner_ + "',path='" + device_ + "',interface='" + fprintd::kDeviceIface +
          "',member='VerifyStatus'",
      fprintdOwner_,
      [weak](sd_bus_message* message) {
        auto v = weak.lock();
        const char* result = nullptr;
        int done = 0;
        // A signal of another signature is not the daemon's.
        if (!v || !sd_bus_message_has_signature(message, "sb") ||
            sd_bus_message_read(message, "sb", &result, &done) < 0) {
          return;
        }
        v->onResult(result, done != 0);
      },
      [weak](bool installed) {
        if (auto v = weak.lock(); v && !installed) v->watchFailed();
      });
  if (!statusMatch_) return watchFailed();
  if (service_.releaseOwed_ == device_) {
    // An earlier verification could not release the reader: this service may still hold
    // it, and its own Claim would then be refused.
    return deviceCall("Release", nullptr, &Verification::onOwedRelease);
  }
  claim();
}

void Verification::onOwedRelease(sd_bus_message*, const BusFailure& failure) {
  // Either way it is paid: released now, or not held after all (the daemon says so).
  service_.releaseOwed_.clear();
  if (failure) {
    std::fprintf(stderr, "tarsel-wallet-unlockd: releasing the reader again: %s: %s\n", failure.name.c_str(),
                 failure.message.c_str());
  }
  if (outcome_) return proceed();
  claim();
}

void Verification::claim() {
  stage_ = Stage::claiming;
  deviceCall("Claim", user_.c_str(), &Verification::onClaimed);
}

void Verification::onClaimed(sd_bus_message* reply, const BusFailure& failure) {
  if (reply == nullptr) {
    stage_ = Stage::resolving;  // nothing held
    if (!outcome_) return finish(mapError(failure));
    return proceed();
  }
  stage_ = Stage::starting;
  heldReader_ = true;
  if (outcome_) return proceed();
  if (work_) {
    stage_ = Stage::listing;
    return deviceCall("ListEnrolledFingers", user_.c_str(), &Verification::onFingers);
  }
  startVerify();
}

// The finger set of this moment: the device is claimed, so it cannot change before the
// match. The key work loads what it can while the finger is awaited.
void Verification::onFingers(sd_bus_message* reply, const BusFailure& failure) {
  stage_ = Stage::starting;  // claimed, no verify running
  if (outcome_) return proceedClaimedOnly();
  if (reply == nullptr) return finishClaimed(mapError(failure));
  std::vector<std::string> fingers;
  if (!sd_bus_message_has_signature(reply, "as") || sd_bus_message_enter_container(reply, 'a', "s") < 0) {
    return finishClaimed(Failure{Error::failed, "the fingerprint daemon gave no finger list"});
  }
  const char* name = nullptr;
  int r = 0;
  while ((r = sd_bus_message_read(reply, "s", &name)) > 0) fingers.emplace_back(name);
  if (r < 0) return finishClaimed(Failure{Error::failed, "the fingerprint daemon gave no finger list"});
  Secret secret;
  std::string why;
  if (!service_.store_.load(uid_, secret, why)) return finishClaimed(Failure{Error::failed, why});
  if (auto refused = work_->prepare(secret, fingers)) return finishClaimed(std::move(*refused));
  startVerify();
}

void Verification::startVerify() {
  stage_ = Stage::starting;
  deviceCall("VerifyStart", "any", &Verification::onStarted);
}

void Verification::onStarted(sd_bus_message* reply, const BusFailure& failure) {
  if (reply == nullptr) {
    // Claimed, not verifying: Release is what is left.
    if (!outcome_) return finishClaimed(mapError(failure));
    return proceedClaimedOnly();
  }
  stage_ = Stage::verifying;
  if (outcome_) return proceed();
}

// Claimed but no verify running: only Release is owed.
void Verification::proceedClaimedOnly() {
  if (deviceGone_) return end();
  stage_ = Stage::releasing;
  deviceCall("Release", nullptr, &Verification::onReleased);
}

void Verification::onRestartStopped(sd_bus_message* reply, const BusFailure& failure) {
  if (outcome_) return proceedClaimedOnly();
  if (reply == nullptr) return finishClaimed(mapError(failure));
  startVerify();
}

void Verification::onStopped(sd_bus_message*, const BusFailure& failure) {
  // The verify may still run; Release ends it with the claim.
  if (failure) {
    std::fprintf(stderr, "tarsel-wallet-unlockd: stopping the verify failed: %s: %s\n", failure.name.c_str(),
                 failure.message.c_str());
  }
  proceedClaimedOnly();
}

void Verification::onReleased(sd_bus_message*, const BusFailure& failure) {
  if (failure && !deviceGone_) {
    // The reader may still be held by this service: the next verification releases it
    // before its own claim.
    std::fprintf(stderr, "tarsel-wallet-unlockd: releasing the reader failed: %s: %s\n", failure.name.c_str(),
                 failure.message.c_str());
    service_.releaseOwed_ = device_;
  }
  end();
}

// An outcome reached while claimed and not verifying.
void Verification::finishClaimed(Failure failure) {
  outcome_ = std::move(failure);
  work_.reset();
  closeFd();
  proceedClaimedOnly();
}

void Verification::onResult(std::string_view result, bool done) {
  // Only results of the verify this service started, while it runs.
  if (stage_ != Stage::verifying || outcome_) return;
  emitStatus(result, done);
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

void Verification::restart() {
  stage_ = Stage::restarting;
  deviceCall("VerifyStop", nullptr, &Verification::onRestartStopped);
}

// The daemon or the bus went away: no more calls on the device.
void Verification::gone() {
  deviceGone_ = true;
  if (outcome_) {
    if (!call_) end();
    return;
  }
  finish(Failure{Error::disconnected, "the fingerprint daemon left"});
}

bool Verification::isGone(const BusFailure& failure) const {
  const std::string_view name = shortName(failure);
  if (name == fprintd::error::kNoSuchDevice || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner" || name == "org.freedesktop.DBus.Error.Disconnected") {
    return true;
  }
  // sd-bus says NoReply both for a time-out and for its own connection's end; only the
  // latter means nothing more can be asked.
  return name == "org.freedesktop.DBus.Error.NoReply" && sd_bus_is_open(bus()) <= 0;
}

Failure Verification::mapError(const BusFailure& failure) const {
  const std::string_view name = shortName(failure);
  if (name == fprintd::error::kAlreadyInUse) return Failure{Error::deviceInUse, failure.message};
  if (name == fprintd::error::kPermissionDenied) return Failure{Error::permissionDenied, failure.message};
  if (isGone(failure)) return Failure{Error::disconnected, failure.message};
  return Failure{Error::failed, failure.message};
}

// --- calls ---

void Verification::deviceCall(const char* method, const char* argument, Reply then) {
  MessagePtr call = newCall(bus(), fprintdOwner_.c_str(), device_.c_str(), fprintd::kDeviceIface, method);
  if (call && argument != nullptr && sd_bus_message_append(call.get(), "s", argument) < 0) call.reset();
  busCall(std::move(call), then);
}

void Verification::busCall(MessagePtr call, Reply then) {
  std::weak_ptr<Verification> weak = weak_from_this();
  call_ = callAsync(bus(), call.get(), kCallTimeoutUsec,
                    [weak, then](sd_bus_message* reply, const BusFailure& failure) {
                      auto v = weak.lock();
                      if (!v) return;
                      // Dropping the slot here is safe: sd-bus holds it until this returns.
                      v->call_.reset();
                      if (v->stage_ == Stage::ended) return;
                      if (reply == nullptr && v->stage_ != Stage::resolving && v->isGone(failure)) {
                        v->deviceGone_ = true;
                      }
                      ((*v).*then)(reply, failure);
                    });
  if (!call_) {
    // Not even sent: the connection is gone, and with it the claim.
    deviceGone_ = true;
    if (!outcome_) outcome_ = Failure{Error::failed, "the service could not reach the bus"};
    end();
  }
}

}  // namespace tarsel::unlock
