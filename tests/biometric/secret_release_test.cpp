// The secret buffer's storage holds only zeros at the moment it goes back to the allocator,
// on every way it can be let go. This binary replaces the global array delete to look at
// the bytes just before they are freed; nothing else is linked into it.
#include "biometric/base/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <string_view>
#include <utility>

namespace {

// The one allocation under watch, and what it held when it was freed.
struct Watch {
  const void* storage = nullptr;
  std::size_t size = 0;
  bool freed = false;
  bool zeroWhenFreed = false;
};
Watch watch;

void inspect(void* p) noexcept {
  if (p == nullptr || p != watch.storage) return;
  const auto* bytes = static_cast<const unsigned char*>(p);
  watch.freed = true;
  watch.zeroWhenFreed = std::all_of(bytes, bytes + watch.size, [](unsigned char b) { return b == 0; });
  watch.storage = nullptr;
}

}  // namespace

// Array new and delete on malloc and free, so that a sanitizer still pairs them.
void* operator new[](std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace tarsel {
namespace {

struct ReleaseCase {
  const char* name;
  // Lets go of `secret` (holding "hunter2") in one way.
  std::function<void(SecretBytes& secret)> release;
};

const ReleaseCase kReleases[] = {
    {"reassigned by a move", [](SecretBytes& s) { s = SecretBytes::copyOf(std::string_view("other")); }},
    {"reassigned by an empty move", [](SecretBytes& s) { s = SecretBytes(); }},
    {"shrunk, then reassigned", [](SecretBytes& s) {
       s.shrink(2);
       s = SecretBytes(1);
     }},
    {"destroyed", [](SecretBytes& s) { SecretBytes gone(std::move(s)); }},
    {"shrunk, then destroyed", [](SecretBytes& s) {
       s.shrink(3);
       SecretBytes gone(std::move(s));
     }},
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class SecretRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(SecretRelease, FreesOnlyZeros) {
  auto secret = SecretBytes::copyOf(std::string_view("hunter2"));
  watch = Watch{secret.data(), secret.size()};
  GetParam().release(secret);
  ASSERT_TRUE(watch.freed) << "the storage was not freed";
  EXPECT_TRUE(watch.zeroWhenFreed) << "secret bytes went back to the allocator unwiped";
}

INSTANTIATE_TEST_SUITE_P(Table, SecretRelease, ::testing::ValuesIn(kReleases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

}  // namespace
}  // namespace tarsel
