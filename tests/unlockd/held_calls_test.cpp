// How many calls the service may hold under a descriptor limit.
#include "unlockd/flood_filter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace tarsel::unlock {
namespace {

TEST(HeldCalls, TheirDescriptorsAndTheServicesOwnStayWithinTheLimit) {
  const struct {
    unsigned long long openFiles;
    unsigned expected;
  } cases[] = {
      {1168, 64},           // the unit's limit: the whole cap
      {1167, 63},           // one short: a call fewer
      {512, 23},            // (512 - 128 - 16) / 16
      {144, 1},             // nothing left over: still one, or no call could ever be served
      {10, 1},
      {RLIM_INFINITY, 64},  // no limit: the cap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heldCallsWithin(c.openFiles, 64), c.expected) << c.openFiles;
    if (c.openFiles > kOwnDescriptors + kDescriptorsPerMessage) {
      EXPECT_LE(heldCallsWithin(c.openFiles, 64) * kDescriptorsPerMessage + kOwnDescriptors + kDescriptorsPerMessage,
                c.openFiles);
    }
  }
}

}  // namespace
}  // namespace tarsel::unlock
