// One random unlock secret per user, each in a root-only file of the state directory.
#pragma once

#include "common/unlock_interface.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tarsel::unlock {

// A secret that wipes itself when it goes.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return kSecretSize; }

 private:
  std::array<std::uint8_t, kSecretSize> bytes_{};
};

class SecretStore {
 public:
  // dir: an absolute path. The folder is made (0700) when missing.
  explicit SecretStore(std::string dir) : dir_(std::move(dir)) {}

  // The user's secret, made with the kernel's random generator and written (0600,
  // atomically) the first time. On failure, `why` says what went wrong.
  bool load(uid_t uid, Secret& out, std::string& why) const;

  // The file name of a user's secret inside the folder.
  static std::string fileName(uid_t uid);

 private:
  // The folder, opened without following links, made and kept at 0700 and owned by us.
  int openDir(std::string& why) const;
  std::string dir_;
};

}  // namespace tarsel::unlock
