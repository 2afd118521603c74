/*
 * Carries out the page's fingerprint requests on the Biometric queue. Each flow reads one settings
 * snapshot and runs the prompt through FingerprintAuth with a KeyRequest for the TPM key work. It
 * then seals, opens or checks the sealed file before calling the engine. Failures become reply
 * objects, built from failureReply or the engine's own error text. Secrets stay in SecretBytes,
 * and WipeOnExit wipes them.
 */
#include "biometric/flows/flows.h"

#include "biometric/channel/engine_channel.h"
#include "biometric/base/fingerprint_texts.h"
#include "biometric/seal/sealed_file.h"

#include <glib.h>

#include <utility>

namespace tarsel {
namespace {

// Wipes the secret buffer, over its full length, on every way out of a flow.
class WipeOnExit {
 public:
  WipeOnExit(SecretBytes& secret, const std::function<void(const SecretBytes&)>& observer)
      : secret_(secret), observer_(observer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  // Wipes first, then calls the observer, so the test hook sees the buffer as released; observer_
  // refers to the flows' member, which outlives each flow.
  ~WipeOnExit() {
    secret_.wipe();
    if (observer_) observer_(secret_);
  }

 private:
  SecretBytes& secret_;
  const std::function<void(const SecretBytes&)>& observer_;
};

// Empty when the json is not an object, lacks the key, or holds a non-string there; for example,
// {"error": 5} gives no text.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

BiometricFlows::BiometricFlows(Biometric& bio, Options options)
    : bio_(bio),
      secretReleased_(std::move(options.secretReleased)),
      auth_(FingerprintAuth::Options{bio.product, std::move(options.presenter), std::move(options.user),
                                     std::move(options.busAddress)}) {
  // Each configure on the queue sends the availability report through this; the hook captures
  // this, so the destructor clears it.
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

std::jthread BiometricFlows::endOnQueue(std::unique_ptr<BiometricFlows> flows, std::unique_ptr<Biometric> bio) {
  if (flows) {
    flows->quit();
    // The prompt's session belongs to the main thread; it must not reach the flows after this.
    flows->auth_.releaseSessions();
  }
  if (!bio) return {};
  bio->stop();
  SerialWorker& queue = bio->queue();
  return queue.finishWith([flows = std::move(flows), bio = std::move(bio)]() mutable {
    // The flows use the queue's object; they go first.
    flows.reset();
    bio.reset();
  });
}

void BiometricFlows::reportStatus(const Availability& availability) {
  // The answer is ignored; after stop(), callEngine refuses, so no report goes out while quitting.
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
  // KeyRequest::create asks for a new TPM key along with the prompt; a refusal whose key failure
  // is noTpm is answered as secure_enclave rather than with the prompt's refusal.
  if (auto refused = auth_.evaluateFingerprint(context, bio_.enrolReason, KeyRequest::create())) {
    const auto& failure = context.keyFailure();
    if (failure && failure->kind == KeyFailure::Kind::noTpm) {
      // "secure_enclave" is a wire name: the code the engine's page knows for the key store.
      return failureReply("secure_enclave", "The access control could not be made: " +
                                                (failure->description.empty() ? "unknown" : failure->description));
    }
    return *refused;
  }
  // The prompt passed but the key still failed, so nothing is sealed.
  if (const auto& failure = context.keyFailure()) {
    return failureReply("secure_enclave", std::string(fingerprint_text::kKeyStoreRefused) + failure->description);
  }

  SecretBytes secret;
  std::optional<WipeOnExit> wipe;
  // Without a token, or with an empty one, the minerMarker text is sealed in place of a password.
  if (token && !token->empty()) {
    // The password comes straight into its own buffer; no other copy of it outlives the call.
    SecretAnswer taken =
        bio_.callEngineForSecret("api/biometric/enrol/take", "POST", nlohmann::json{{"token", *token}}, "secret");
    if (!taken.answer.ok || !taken.secret) {
      return engineFailure(taken.answer, "the engine did not hand over the password");
    }
    secret = std::move(*taken.secret);
    // The wiper is made only once the buffer holds the secret, so the observer fires on every
    // later path, including sealing and engine failures.
    wipe.emplace(secret, secretReleased_);
  } else {
    secret = SecretBytes::copyOf(Biometric::minerMarker);
    wipe.emplace(secret, secretReleased_);
  }

  // The new key's blob and point from the passed prompt go with the secret and path; product and
  // salt are part of the file's format.
  auto sealed = sealSecret(DeviceKeyPublic{context.newKeyBlob(), context.newKeyPoint()}, secret.span(),
                           *settings.file, bio_.sealParams());
  if (!sealed) {
    return failureReply("secure_enclave", std::string(fingerprint_text::kKeyStoreRefused) + sealed.error().description);
  }

  const Answer recorded = bio_.callEngine("api/biometric/enrolled", "POST", nlohmann::json{{"kind", kFingerprintKind}});
  if (!recorded.ok) return engineFailure(recorded, "the engine did not record the enrolment");
  return nlohmann::json{{"ok", true}};
}

nlohmann::json BiometricFlows::unlock() {
  const Biometric::Settings settings = bio_.settings();
  if (!sealedFilePresent(settings.file)) return failureReply("not_enrolled", fingerprint_text::kNotTurnedOn);

  // The file is read before the prompt, since its key and point go with the request; a
  // file that does not read is still told only after a passed prompt.
  auto sealed = loadSealed(settings.file);
  // A file that fails to load gives an empty KeyRequest, so the prompt still runs, and a prompt
  // refusal is answered before the load error.
  const KeyRequest request = sealed ? KeyRequest::open(sealed.value().key, sealed.value().eph) : KeyRequest{};
  AuthContext context = auth_.makeAuthContext(bio_.fallbackTitle);
  if (auto refused = auth_.evaluateFingerprint(context, fingerprint_text::kUnlockReason, request)) return *refused;
  if (!sealed) return std::move(sealed).error().dict;

  // sharedAfter turns a key failure into its reply; opening then needs both the shared secret and
  // the loaded file's contents.
  auto shared = sharedAfter(context);
  if (!shared) return std::move(shared).error().dict;
  auto opened = openSealed(std::move(shared).value(), sealed.value(), bio_.sealParams());
  if (!opened) return std::move(opened).error().dict;
  SecretBytes secret = std::move(opened).value();
  const WipeOnExit wipe(secret, secretReleased_);

  // The password is sent as a JSON string, so a secret that is not valid UTF-8 is refused before
  // it reaches the engine.
  if (g_utf8_validate(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), nullptr) ==
      FALSE) {
    return failureReply("seal", fingerprint_text::kSealedPasswordUndecodable);
  }
  // The body is built straight into a secret buffer, so the password never enters an
  // nlohmann::json value.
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

  // With the unlock turned on, the sealed key must still answer to this finger set.
  const Biometric::Settings settings = bio_.settings();
  const bool enrolled = sealedFilePresent(settings.file);
  // Not enrolled: an empty Sealed fills the result and request stays an empty KeyRequest, so the
  // prompt alone is the check.
  auto sealed = enrolled ? loadSealed(settings.file) : Result<Sealed>(Sealed{});
  const KeyRequest request =
      enrolled && sealed ? KeyRequest::open(sealed.value().key, sealed.value().eph) : KeyRequest{};
  AuthContext context = auth_.makeAuthContext(bio_.fallbackTitle);
  if (auto refused = auth_.evaluateFingerprint(context, *reason, request)) return *refused;
  // Enrolled: the passed prompt must also yield a shared secret that checkSealedKey accepts, so a
  // changed finger set blocks the confirmation.
  if (enrolled) {
    if (!sealed) return std::move(sealed).error().dict;
    auto shared = sharedAfter(context);
    if (!shared) return std::move(shared).error().dict;
    auto checked = checkSealedKey(std::move(shared).value(), bio_.sealParams());
    if (!checked) return std::move(checked).error().dict;
  }

  const Answer confirmed =
      bio_.callEngine("api/biometric/confirm", "POST", nlohmann::json{{"nonce", std::string(nonce)}});
  if (!confirmed.ok) return engineFailure(confirmed, "the engine refused the confirmation");
  return nlohmann::json{{"ok", true}};
}

// A refused key gives the invalidated reply with kFingersChanged, and any other failure gives
// notUsableReply with its description; with no failure, the shared secret is taken from the
// context.
Result<SecretBytes> BiometricFlows::sharedAfter(AuthContext& context) {
  if (const auto& failure = context.keyFailure()) {
    if (failure->kind == KeyFailure::Kind::refused) {
      return Reply{failureReply("invalidated", fingerprint_text::kFingersChanged)};
    }
    return notUsableReply(failure->description);
  }
  return context.takeShared();
}

}  // namespace tarsel
