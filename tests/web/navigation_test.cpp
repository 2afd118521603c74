#include "web/navigation.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

TEST(Navigation, OnlyLoopbackHttpStaysInTheWindow) {
  struct Case {
    const char* uri;
    bool stays;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4321/x?y#z", true},
      {"https://127.0.0.1/", true},
      {"http://localhost:4321/", false},
      {"http://[::1]:4321/", false},
      {"https://example.org/", false},
      {"http:///nohost", false},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"blob:http://127.0.0.1/1", true},
      {"mailto:a@b", true},
      {"", true},
      {"http://127.0.0.1.example.org/", false},
  };
  // The URI is printed with each failing case.
  for (const auto& c : cases) EXPECT_EQ(staysInView(c.uri), c.stays) << c.uri;
}

}  // namespace
}  // namespace tarsel
