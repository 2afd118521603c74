#include "biometric/flows/flows.h"

#include "biometric/channel/engine_channel.h"
#include "biometric/base/fingerprint_texts.h"
#include "biometric/seal/sealed_file.h"
#include "biometric/tpm_key_store.h"
#include "unlockd/unlock_interface.h"

#include <glib.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tarsel {
namespace {

constexpr std::string_view kAuthLabel = "tarsel-wallet device-key auth v2";

// Wipes the secret buffer, over its full length, on every way out of a flow.
class WipeOnExit {
 public:
  WipeOnExit(SecretBytes& secret, const std::function<void(const SecretBytes&)>& observer)
      : secret_(secret), observer_(observer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    secret_.wipe();
    if (observer_) observer_(secret_);
  }

 private:
  SecretBytes& secret_;
  const std::function<void(const SecretBytes&)>& observer_;
};

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

SecretBytes deviceKeyAuthValue(const SecretBytes& unlockSecret, const std::vector<std::string>& fingers) {
  if (unlockSecret.size() != unlock::kSecretSize) throw std::runtime_error("no unlock secret");
  std::vector<std::string> sorted = fingers;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Each name after a zero byte, so no two sets give the same info.
  std::string info;
  for (const auto& finger : sorted) {
    info.push_back('\0');
    info += finger;
  }
  auto derived = crypto::hkdfSha256(unlockSecret.span(), crypto::bytesOf(kAuthLabel), crypto::bytesOf(info), 32);
  if (!derived) throw std::runtime_error("HKDF failed: " + derived.error());
  return std::move(derived).value();
}

BiometricFlows::BiometricFlows(Biometric& bio, Options options)
    : bio_(bio),
      store_(options.keyStore ? std::move(options.keyStore) : std::make_unique<TpmKeyStore>()),
      secretReleased_(std::move(options.secretReleased)),
      auth_(FingerprintAuth::Options{bio.product, [this] { return store_->check(); }, std::move(options.presenter),
                                     std::move(options.user), std::move(options.busAddress)}) {
  bio_.setConfiguredHook([this](Biometric&) { reportStatus(fingerprintAvailability()); });
}

BiometricFlows::~BiometricFlows() {
  bio_.setConfiguredHook({});
  auth_.cancelAll();
  // Jobs already queued may still use this object; let them end first.
  if (!bio_.onQueue()) bio_.queue().call([] {});
}

void BiometricFlows::quit() {
  bio_.stop();
  auth_.cancelAll();
}

void BiometricFlows::endOnQueue(std::unique_ptr<BiometricFlows> flows, std::unique_ptr<Biometric> bio) {
  if (flows) {
    flows->quit();
    // The prompt's session belongs to the main thread; it must not reach the flows after this.
    flows->auth_.releaseSessions();
  }
  if (!bio) return;
  bio->stop();
  SerialWorker& queue = bio->queue();
  queue.finishWith([flows = std::move(flows), bio = std::move(bio)]() mutable {
    // The flows use the queue's object; they go first.
    flows.reset();
    bio.reset();
  });
}

void BiometricFlows::reportStatus(const Availability& availability) {
  bio_.callEngine("api/biometric/status", "POST",
                  nlohmann::json{{"available", availability.available}, {"kind", kFingerprintKind},
                                 {"message", availability.message}});
}

nlohmann::json BiometricFlows::status() {
  const Availability availability = fingerprintAvailability();
  return nlohmann::json{{"ok", true},
                        {"available", availability.available},
                        {"kind", kFingerprintKind},
                        {"message", availability.message},
                        {"enrolled", sealedFilePresent(bio_.settings().file)}};
}

nlohmann::json BiometricFlows::engineFailure(const Answer& answer, std::string_view fallback) const {
  const auto error = textMember(answer.json, "error");
  return failureReply("engine", error ? *error : std::string(fallback));
}

nlohmann::json BiometricFlows::enrol(const std::optional<std::string>& token) {
  const Biometric::Settings settings = bio_.settings();
  if (!settings.file) return failureReply("unavailable", fingerprint_text::kNoSealedFileNamed);
  const Availability availability = fingerprintAvailability();
  if (!availability.available) return failureReply("unavailable", availability.message);

  AuthContext context = auth_.makeAuthContext(bio_.fallbackTitle);
  if (auto refused = auth_.evaluateFingerprint(context, bio_.enrolReason)) return *refused;

  SecretBytes secret;
  std::optional<WipeOnExit> wipe;
  if (token && !token->empty()) {
    // The password comes straight into its own buffer; no other copy of it outlives the call.
    SecretAnswer taken =
        bio_.callEngineForSecret("api/biometric/enrol/take", "POST", nlohmann::json{{"token", *token}}, "secret");
    if (!taken.answer.ok || !taken.secret) {
      return engineFailure(taken.answer, "the engine did not hand over the password");
    }
    secret = std::move(*taken.secret);
    wipe.emplace(secret, secretReleased_);
  } else {
    secret = SecretBytes::copyOf(Biometric::minerMarker);
    wipe.emplace(secret, secretReleased_);
  }

  const SecretBytes authValue = deviceKeyAuthValue(context.unlockSecret(), context.fingers());
  auto sealed = sealSecret(*store_, authValue, secret.span(), *settings.file, bio_.sealParams());
  if (!sealed) {
    const SealFailure& failure = sealed.error();
    if (failure.kind == SealFailure::Kind::accessControl) {
      // "secure_enclave" is a wire name: the code the engine's page knows for the key store.
      return failureReply("secure_enclave", std::string(fingerprint_text::kAccessControlFailed) +
                                                (failure.description.empty() ? "unknown" : failure.description));
    }
    return failureReply("secure_enclave", std::string(fingerprint_text::kKeyStoreRefused) + failure.description);
  }

  const Answer recorded = bio_.callEngine("api/biometric/enrolled", "POST", nlohmann::json{{"kind", kFingerprintKind}});
  if (!recorded.ok) return engineFailure(recorded, "the engine did not record the enrolment");
  return nlohmann::json{{"ok", true}};
}

nlohmann::json BiometricFlows::unlock() {
  const Biometric::Settings settings = bio_.settings();
  if (!sealedFilePresent(settings.file)) return failureReply("not_enrolled", fingerprint_text::kNotTurnedOn);

  AuthContext context = auth_.makeAuthContext(bio_.fallbackTitle);
  if (auto refused = auth_.evaluateFingerprint(context, fingerprint_text::kUnlockReason)) return *refused;

  const SecretBytes authValue = deviceKeyAuthValue(context.unlockSecret(), context.fingers());
  auto opened = openSealed(*store_, authValue, settings.file, bio_.sealParams());
  if (!opened) return std::move(opened).error().dict;
  SecretBytes secret = std::move(opened).value();
  const WipeOnExit wipe(secret, secretReleased_);

  if (g_utf8_validate(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), nullptr) ==
      FALSE) {
    return failureReply("seal", fingerprint_text::kSealedPasswordUndecodable);
  }
  const SecretBytes body = jsonObjectWithSecret("password", secret.view());
  const Answer answer = bio_.callEngine("api/unlock", "POST", body);
  if (!answer.ok) return engineFailure(answer, "the engine did not unlock");
  return nlohmann::json{{"ok", true}};
}

nlohmann::json BiometricFlows::confirmChallenge(std::string_view nonce) {
  if (nonce.empty()) return failureReply("bad_nonce", fingerprint_text::kNoChallenge);
  const Answer challenge = bio_.callEngine("api/biometric/challenge?nonce=" + std::string(nonce), "GET");
  const auto reason = textMember(challenge.json, "reason");
  if (!challenge.ok || !reason) return engineFailure(challenge, "the engine does not know this challenge");

  AuthContext context = auth_.makeAuthContext(bio_.fallbackTitle);
  if (auto refused = auth_.evaluateFingerprint(context, *reason)) return *refused;

  // With the unlock turned on, the sealed key must still answer to this finger set.
  const Biometric::Settings settings = bio_.settings();
  if (sealedFilePresent(settings.file)) {
    const SecretBytes authValue = deviceKeyAuthValue(context.unlockSecret(), context.fingers());
    auto checked = checkSealedKey(*store_, authValue, settings.file, bio_.sealParams());
    if (!checked) return std::move(checked).error().dict;
  }

  const Answer confirmed =
      bio_.callEngine("api/biometric/confirm", "POST", nlohmann::json{{"nonce", std::string(nonce)}});
  if (!confirmed.ok) return engineFailure(confirmed, "the engine refused the confirmation");
  return nlohmann::json{{"ok", true}};
}

}  // namespace tarsel
