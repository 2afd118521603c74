/*
 * Decides whether the fingerprint check can run and runs one prompt for a worker thread, keeping
 * the count of failed matches behind the lockout. The worker checks the daemon and then posts a
 * Session to the main thread, which runs the dialog. It then blocks on a shared PromptCell until
 * the session or cancelAll fills it. `waiting_` holds every cell a worker is blocked on, so
 * cancelAll can end prompts that have not come up yet. The `mutex_` guards the counters,
 * `quitting_` and `waiting_`; `active_` is used on the main thread only.
 */
#include "biometric/fingerprint/auth_context.h"

#include "biometric/fingerprint/verify_session.h"

#include "biometric/fingerprint/fprint.h"
#include "common/main_thread.h"
#include "common/unlock_interface.h"

#include <utility>
#include <variant>
#include <vector>

namespace tarsel {

FingerprintAuth::FingerprintAuth(Options options) : options_(std::move(options)) {
  // An empty user means the one running the host, so every later daemon query names a real user.
  if (options_.user.empty()) options_.user = g_get_user_name();
}

FingerprintAuth::~FingerprintAuth() {
  cancelAll();
  // A session still on the main thread keeps its shared_ptr alive; detaching it stops it reaching
  // this destroyed object.
  if (active_) active_->owner = nullptr;
}

namespace {

struct Checked {
  fprint::Daemon daemon;
  std::string device;
};

// The daemon, its default device, prints of the user, the unlock service, the lockout.
std::variant<Checked, AuthError> check(const FingerprintAuth::Options& options, bool locked) {
  // Each check opens its own daemon connection, so nothing is cached between calls.
  const std::string address = options.busAddress.empty() ? fprint::systemBusAddress() : options.busAddress;
  auto daemon = fprint::Daemon::connect(address);
  if (auto* error = std::get_if<AuthError>(&daemon)) return *error;
  auto& d = std::get<fprint::Daemon>(daemon);
  auto device = d.defaultDevice();
  if (auto* error = std::get_if<AuthError>(&device)) return *error;
  auto fingers = d.enrolledFingers(std::get<std::string>(device), options.user);
  if (auto* error = std::get_if<AuthError>(&fingers)) return *error;
  if (std::get<std::vector<std::string>>(fingers).empty()) return AuthError::of(AuthCode::biometryNotEnrolled);
  if (!d.unlockServiceInstalled()) return AuthError::other(std::string(fprint::kUnlockServiceMissing));
  // The lockout is tested last, so a missing daemon, reader, enrolment or service is reported
  // ahead of it.
  if (locked) return AuthError::of(AuthCode::biometryLockout);
  return Checked{std::move(d), std::get<std::string>(std::move(device))};
}

}  // namespace

std::optional<AuthError> FingerprintAuth::canEvaluate() {
  auto checked = check(options_, lockedOut());
  if (auto* error = std::get_if<AuthError>(&checked)) return *error;
  return std::nullopt;
}

Availability FingerprintAuth::fingerprintAvailability() {
  // Any reader the daemon offers will do; a daemon without one is the no-reader case.
  const auto error = canEvaluate();
  if (!error) return {true, ""};
  if (error->noReader) return {false, std::string(fingerprint_text::kNoReader)};
  return {false, describeAuthError(error).message};
}

std::optional<nlohmann::json> FingerprintAuth::evaluateFingerprint(AuthContext& context, std::string_view reason,
                                                                   const KeyRequest& request) {
  const auto error = evaluate(context, reason, request);
  // A match counts as passed even when the key work failed; the caller reads that from
  // context.keyFailure().
  if (context.evaluated()) return std::nullopt;
  const AuthWording wording = describeAuthError(error);
  return nlohmann::json{{"ok", false}, {"code", wording.kind}, {"message", wording.message}};
}

std::optional<AuthError> FingerprintAuth::evaluate(AuthContext& context, std::string_view reason,
                                                  const KeyRequest& request) {
  // Everything a previous prompt left in the context is cleared first, so an early return carries
  // no stale key or match.
  context.matched_ = false;
  context.keyFailure_.reset();
  context.newKeyBlob_.clear();
  context.newKeyPoint_ = {};
  context.shared_ = SecretBytes();
  {
    const std::scoped_lock lock(mutex_);
    if (quitting_) return AuthError::of(AuthCode::appCancel);
  }
  // The dialog runs on the main loop, so blocking there on the cell would wait for a prompt that
  // never comes up.
  if (g_main_context_is_owner(g_main_context_default())) {
    return AuthError::other("the fingerprint prompt cannot be waited for on the main thread");
  }
  auto checked = check(options_, lockedOut());
  if (auto* refused = std::get_if<AuthError>(&checked)) return *refused;
  auto& daemon = std::get<Checked>(checked).daemon;

  auto session = std::make_shared<Session>();
  session->owner = this;
  session->connection = retain(daemon.connection());
  // Started now if it is not running, so that its results can be told from anyone else's.
  session->service = daemon.unlockServiceOwner();
  session->tries = triesBeforeLockout();
  session->text = PromptText{options_.product, options_.product + std::string(fingerprint_text::kIsTryingTo) + shapeReason(reason),
                             context.fallbackTitle(), context.cancelTitle()};
  session->cell = std::make_shared<PromptCell>();
  session->request = request;
  // The service owner is asked before the empty test so that the service is started if it is not
  // running.
  if (session->service.empty()) return AuthError::other(std::string(fprint::kUnlockServiceMissing));

  auto cell = session->cell;
  {
    const std::scoped_lock lock(mutex_);
    // Testing `quitting_` again under the same lock as the push means cancelAll either finds this
    // cell in `waiting_` or makes this return; no cell is missed.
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
    // This cell and any cells whose workers are gone are dropped, so `waiting_` does not grow
    // across prompts.
    std::erase_if(waiting_, [&](const std::weak_ptr<PromptCell>& w) { return w.expired() || w.lock() == cell; });
  }
  const std::scoped_lock lock(cell->mutex);
  // The key failure is copied before the outcome test, so an error outcome still brings along a
  // key failure the service reported.
  context.keyFailure_ = cell->keyFailure;
  if (outcome) return outcome;
  context.matched_ = cell->matched;
  // A key failure means the received bytes hold no result, so nothing is taken from them.
  if (context.keyFailure_) return std::nullopt;
  SecretBytes received = std::move(cell->received);
  if (request.kind == KeyRequest::Kind::open) {
    context.shared_ = std::move(received);
  } else if (request.kind == KeyRequest::Kind::create) {
    // The public point, then the blob; neither is secret.
    std::copy_n(received.data(), unlock::kPointSize, context.newKeyPoint_.begin());
    context.newKeyBlob_.assign(received.data() + unlock::kPointSize, received.data() + received.size());
  }
  return std::nullopt;
}

bool FingerprintAuth::noteFailedMatch() {
  const std::scoped_lock lock(mutex_);
  // `locked_` stays set after this; only noteWalletUnlocked clears it.
  if (++failuresInRow_ >= kLockoutFailures) locked_ = true;
  return locked_;
}

unsigned FingerprintAuth::triesBeforeLockout() const {
  const std::scoped_lock lock(mutex_);
  const int left = kLockoutFailures - failuresInRow_;
  // With 0 failures, left is 5 and the prompt gets 3 tries; with 3, 2 tries; once locked, left is
  // 0 and clamps to 1.
  return static_cast<unsigned>(std::clamp(left, 1, kPromptNoMatches));
}

void FingerprintAuth::noteMatch() {
  const std::scoped_lock lock(mutex_);
  // A match clears the run of failures but not a lockout already set.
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

void FingerprintAuth::releaseSessions() {
  cancelAll();
  if (active_) active_->owner = nullptr;
  active_.reset();
}

void FingerprintAuth::cancelAll() {
  std::vector<std::weak_ptr<PromptCell>> waiting;
  {
    const std::scoped_lock lock(mutex_);
    // `quitting_` is never cleared here, so every later evaluate ends as app cancel at once.
    quitting_ = true;
    waiting.swap(waiting_);
  }
  if (active_) active_->quitNow();
  for (auto& w : waiting) {
    // The cells are filled outside `mutex_`, because each woken worker takes that mutex again to
    // erase its cell.
    if (auto cell = w.lock()) cell->set(AuthError::of(AuthCode::appCancel));
  }
}

}  // namespace tarsel
