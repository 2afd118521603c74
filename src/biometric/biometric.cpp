/*
 * Keeps the prompt wording fixed at construction, and the engine settings behind one mutex, so a
 * reader never sees half of two configurations.
 */
#include "biometric/biometric.h"

#include <utility>

namespace tarsel {

Biometric::Biometric(std::string productName, std::string fallback, std::string reason)
    : product(std::move(productName)), fallbackTitle(std::move(fallback)), enrolReason(std::move(reason)) {}

Biometric::~Biometric() = default;

void Biometric::configure(std::string_view engineURL, std::string_view hostToken, std::string_view filePath) {
  // Built before locking, so the lock covers only the swap.
  Settings next{std::string(engineURL), std::string(hostToken), std::nullopt};
  if (!filePath.empty()) next.file = std::string(filePath);
  const std::scoped_lock lock(mutex_);
  settings_ = std::move(next);
}

Biometric::Settings Biometric::settings() const {
  const std::scoped_lock lock(mutex_);
  return settings_;
}

}  // namespace tarsel
