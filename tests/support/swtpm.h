// One swtpm of this test's own: its state and its two Unix sockets (commands and control)
// in a private folder, so no other test, however many run side by side, can reach it or
// be reached by mistake. Stopped and removed with this object.
#pragma once

#include "support/files.h"

#include <sys/types.h>

#include <string>

namespace tarsel::test {

class Swtpm {
 public:
  // Throws when swtpm cannot be started or ends at start; returns once it accepts
  // connections on its command socket.
  Swtpm();
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI configuration that reaches this TPM (the control socket is the path + ".ctrl").
  std::string tcti() const { return "swtpm:path=" + socket_; }

 private:
  void stop() noexcept;

  TempDir state_;
  std::string socket_ = state_.file("tpm");
  pid_t pid_ = -1;
};

}  // namespace tarsel::test
