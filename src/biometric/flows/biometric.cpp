/*
 * Keeps the engine settings under a mutex, a GCancellable that stops all engine traffic, and a
 * serial queue whose thread owns the one EngineChannel. configure posts a job, so new settings
 * take effect between two jobs and never inside one. Every engine call goes through withChannel.
 * It refuses when called off the queue or after stop(); otherwise it makes the channel on first
 * use and sends with a snapshot of the settings.
 */
#include "biometric/flows/biometric.h"

#include <utility>

namespace tarsel {

Biometric::Biometric(std::string productName, std::string fallback, std::string reason)
    : product(std::move(productName)),
      fallbackTitle(std::move(fallback)),
      enrolReason(std::move(reason)),
      stop_(adopt(g_cancellable_new())),
      queue_(std::string(queueName), [this] { channel_.reset(); }) {}

Biometric::~Biometric() = default;

void Biometric::configure(std::string_view engineURL, std::string_view hostToken, std::string_view filePath) {
  Settings next{std::string(engineURL), std::string(hostToken), std::nullopt};
  if (!filePath.empty()) next.file = std::string(filePath);
  queue_.post([this, next = std::move(next)]() mutable {
    // The hook is copied out under the lock and run after the lock is released, so a hook that
    // calls settings() or setConfiguredHook does not deadlock on mutex_.
    ConfiguredHook hook;
    {
      const std::scoped_lock lock(mutex_);
      settings_ = std::move(next);
      hook = configured_;
    }
    if (hook) hook(*this);
  });
}

void Biometric::setConfiguredHook(ConfiguredHook hook) {
  const std::scoped_lock lock(mutex_);
  configured_ = std::move(hook);
}

Biometric::Settings Biometric::settings() const {
  const std::scoped_lock lock(mutex_);
  return settings_;
}

void Biometric::stop() noexcept { g_cancellable_cancel(stop_.get()); }

bool Biometric::stopped() const noexcept { return g_cancellable_is_cancelled(stop_.get()) != FALSE; }

SealParams Biometric::sealParams() const noexcept { return SealParams{product, crypto::bytesOf(salt)}; }

template <class Send>
auto Biometric::withChannel(Send&& send) {
  using Result = decltype(send(std::declval<EngineChannel&>(), std::declval<const Settings&>()));
  // stopped() is asked again for the message, so the error names quitting whenever stop was the
  // cause, even when the call was also off the queue.
  if (!onQueue() || stopped()) {
    Answer refused;
    refused.json = nlohmann::json{
        {"error", stopped() ? "the host is quitting" : "engine requests run only on the biometric queue"}};
    // Send returns either a plain Answer or a pair whose second member is the secret; for the
    // pair, the refusal is filled with no secret.
    if constexpr (std::is_same_v<Result, Answer>) {
      return refused;
    } else {
      return Result{std::move(refused), std::nullopt};
    }
  }
  if (!channel_) channel_ = std::make_unique<EngineChannel>(stop_.get());
  // A copy is taken per request; a configure job cannot change it meanwhile, because that job runs
  // on this same queue.
  const Settings current = settings();
  return send(*channel_, current);
}

Answer Biometric::callEngine(std::string_view path, std::string_view method,
                             const std::optional<nlohmann::json>& body) {
  return withChannel([&](EngineChannel& channel, const Settings& s) {
    return channel.request(s.engineURL, s.hostToken, path, method, body);
  });
}

Answer Biometric::callEngine(std::string_view path, std::string_view method, const SecretBytes& jsonBody) {
  return withChannel([&](EngineChannel& channel, const Settings& s) {
    return channel.request(s.engineURL, s.hostToken, path, method, jsonBody.span());
  });
}

}  // namespace tarsel

namespace tarsel {

SecretAnswer Biometric::callEngineForSecret(std::string_view path, std::string_view method,
                                            const nlohmann::json& body, std::string_view secretKey) {
  return withChannel([&](EngineChannel& channel, const Settings& s) {
    return channel.requestSecret(s.engineURL, s.hostToken, path, method, body, secretKey);
  });
}

}  // namespace tarsel
