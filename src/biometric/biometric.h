// The one object that owns fingerprint work: the engine it talks to, the host token, the
// sealed password file's location and the fixed wording of its prompts.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

class Biometric {
 public:
  Biometric(std::string product, std::string fallbackTitle, std::string enrolReason);
  Biometric(const Biometric&) = delete;
  Biometric& operator=(const Biometric&) = delete;
  ~Biometric();

  // Points every later flow at this engine, token and sealed file (empty path: none).
  void configure(std::string_view engineURL, std::string_view hostToken, std::string_view filePath);

  const std::string product;
  const std::string fallbackTitle;
  const std::string enrolReason;

  struct Settings {
    std::string engineURL;
    std::string hostToken;
    std::optional<std::string> file;
  };
  // A consistent copy of what configure last wrote.
  Settings settings() const;

 private:
  mutable std::mutex mutex_;
  Settings settings_;
};

}  // namespace tarsel
