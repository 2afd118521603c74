// The secret store as two service processes use it at once: while one instance ends after
// giving up its name, the bus may already have started the next, and both can be making
// the same user's first secret.
#include "support/files.h"
#include "unlockd/secret_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace tarsel::unlock {
namespace {

constexpr int kProcesses = 4;
constexpr int kRounds = 25;

// Each process loads the secret as soon as `go` closes and reports what it got on `out`:
// the secret, or nothing when the load failed.
pid_t loadInChild(const std::string& dir, uid_t uid, const std::array<int, 2>& go, int out) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(go[1]);
  char byte = 0;
  while (::read(go[0], &byte, 1) > 0) {
  }
  SecretStore store(dir);
  Secret secret;
  std::string why;
  if (store.load(uid, secret, why)) {
    (void)!::write(out, secret.data(), Secret::size());
  }
  ::_exit(0);
}

TEST(SecretStore, ProcessesMakingTheFirstSecretAtOnceAllGetTheOneThatIsKept) {
  test::TempDir dir;
  const std::string state = dir.file("state");
  for (int round = 0; round < kRounds; ++round) {
    const uid_t uid = static_cast<uid_t>(1000 + round);
    std::array<int, 2> go{};
    ASSERT_EQ(::pipe(go.data()), 0);
    std::vector<std::array<int, 2>> outs(kProcesses);
    std::vector<pid_t> children;
    for (auto& out : outs) {
      ASSERT_EQ(::pipe(out.data()), 0);
      children.push_back(loadInChild(state, uid, go, out[1]));
      ::close(out[1]);
    }
    ::close(go[0]);
    ::close(go[1]);  // all start together
    std::vector<std::string> got;
    for (auto& out : outs) {
      std::string secret(64, '\0');
      const ssize_t n = ::read(out[0], secret.data(), secret.size());
      ::close(out[0]);
      secret.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      got.push_back(secret);
    }
    for (const pid_t child : children) ::waitpid(child, nullptr, 0);

    const std::string kept = test::readText(state + "/" + SecretStore::fileName(uid));
    ASSERT_EQ(kept.size(), Secret::size()) << "round " << round;
    for (const auto& secret : got) {
      ASSERT_EQ(secret, kept) << "round " << round << ": a process was handed a secret that was not kept";
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    EXPECT_EQ(entry.path().filename().string().find(".new"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tarsel::unlock
