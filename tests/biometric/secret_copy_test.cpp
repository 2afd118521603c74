// The password an enrolment takes from the engine leaves no copy behind in memory the C++
// heap gets back. This program replaces the global allocation functions: while a thread
// watches, every block it frees is searched for the password's bytes.
#include "biometric/channel/engine_channel.h"
#include "support/http_server.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kPassword = "Sentinel-Password-7f3a9c41-long-enough-to-leave-the-inline-buffer";
thread_local bool watching = false;
std::atomic<int> copiesFreed{0};

void inspect(void* block) noexcept {
  if (!watching || block == nullptr) return;
  const std::size_t size = malloc_usable_size(block);
  // The leading part is enough: any copy of the password holds it.
  if (memmem(block, size, kPassword.data(), 24) != nullptr) ++copiesFreed;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace tarsel {
namespace {

const std::string kAnswer = R"({"ok":true,"secret":")" + std::string(kPassword) + R"(","note":"x"})";

// The search itself finds a copy left by an ordinary parse, so it can fail.
TEST(SecretCopies, TheSearchFindsAnOrdinaryParsesCopies) {
  copiesFreed = 0;
  watching = true;
  {
    auto json = nlohmann::json::parse(kAnswer);
    wipeJsonStrings(json);
  }
  watching = false;
  EXPECT_GT(copiesFreed.load(), 0);
}

TEST(SecretCopies, TheTakenPasswordLeavesNoCopy) {
  test::HttpServer server;
  server.answer("/api/biometric/enrol/take", 200, kAnswer);
  copiesFreed = 0;
  std::optional<SecretBytes> secret;
  // The channel is made, used and destroyed on one thread, as on the biometric queue.
  std::thread([&] {
    watching = true;
    {
      EngineChannel channel;
      auto taken = channel.requestSecret(server.base(), "t", "api/biometric/enrol/take", "POST",
                                         nlohmann::json{{"token", "k"}}, "secret");
      EXPECT_TRUE(taken.answer.ok);
      EXPECT_EQ(taken.answer.json, (nlohmann::json{{"ok", true}, {"note", "x"}}));
      ASSERT_TRUE(taken.secret);
      EXPECT_EQ(taken.secret->view(), kPassword);
      secret = std::move(taken.secret);
    }
    secret.reset();
    watching = false;
  }).join();
  EXPECT_EQ(copiesFreed.load(), 0);
}

}  // namespace
}  // namespace tarsel
