// One swtpm on two free loopback ports with its state in a private folder; stopped and
// removed with this object.
#pragma once

#include "support/files.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tarsel::test {

class Swtpm {
 public:
  // Throws when no two neighbouring ports are free or swtpm cannot be started; returns
  // once the TPM port accepts connections (or after five seconds).
  Swtpm();
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI configuration that reaches this TPM.
  std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

 private:
  TempDir state_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarsel::test
