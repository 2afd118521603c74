/*
 * Starts a private swtpm process for one test and stops it again. The constructor builds socket
 * and state paths inside the object's own temporary folder, spawns swtpm with its output sent to
 * /dev/null, and polls until both the command socket and the control socket accept connections. It
 * gives up with an exception if the process exits or 30 s pass. stop() sends SIGTERM and reaps the
 * child; the destructor calls it.
 */
#include "support/swtpm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tarsel::test {
namespace {

bool acceptsOn(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most sizeof - 1 bytes into the zeroed struct leaves the final byte as the
  // terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Swtpm::Swtpm() {
  // The longer path is socket_ plus ".ctrl" (5 bytes), which still needs a terminating NUL, hence
  // >= rather than >.
  if (socket_.size() + 5 >= sizeof(sockaddr_un::sun_path)) throw std::runtime_error("swtpm socket path too long");
  const std::string server = "type=unixio,path=" + socket_;
  const std::string ctrl = "type=unixio,path=" + socket_ + ".ctrl";
  const std::string state = "dir=" + state_.path().string();
  std::vector<std::string> args = {"swtpm", "socket", "--tpm2", "--server", server, "--ctrl", ctrl,
                                   "--tpmstate", state, "--flags", "not-need-init,startup-clear"};
  std::vector<char*> argv;
  // argv points into the strings in args, so args must stay alive until posix_spawnp has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp looks "swtpm" up on PATH; the child's stdout and stderr go to /dev/null.
  const int rc = posix_spawnp(&pid_, "swtpm", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("swtpm did not start");
  // The socket is in this test's own folder, so whoever answers on it is this swtpm.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!acceptsOn(socket_) || !acceptsOn(socket_ + ".ctrl")) {
    int status = 0;
    // WNOHANG only reaps a child that has already exited; pid_ is then cleared so stop() never
    // signals a reaped pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("swtpm ended at start");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when a constructor throws, so the child is stopped here before
      // throwing.
      stop();
      throw std::runtime_error("swtpm did not listen within 30 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Swtpm::~Swtpm() { stop(); }

// Reaping after SIGTERM leaves no zombie, and setting pid_ to -1 makes a second call do nothing.
void Swtpm::stop() noexcept {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

}  // namespace tarsel::test
