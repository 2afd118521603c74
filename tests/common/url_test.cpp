/*
 * Checks that portText returns the port written in a URL as text. It returns an empty string when
 * no port is written, when the text is no URL, or when the GUri is null.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

TEST(PortText, TheNamedPortOrNothing) {
  struct Case {
    const char* url;
    const char* port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4321/?host=mac", "4321"},
      {"https://127.0.0.1:0/", "0"},
      // A scheme's default port is not named.
      {"http://127.0.0.1/", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(portText(c.url), c.port) << c.url;
  EXPECT_EQ(portText(static_cast<GUri*>(nullptr)), "");
}

}  // namespace
}  // namespace tarsel
