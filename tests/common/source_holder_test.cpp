#include "common/source_holder.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarsel {
namespace {

// Removing an id that is gone is a GLib critical: make it fail the test.
const bool kWarningsAreFatal = [] {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return true;
}();

// Runs the default main context until `done` or a second has passed.
template <class Done>
void iterateUntil(Done done) {
  const gint64 deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
}

void iterateFor(int ms) {
  const gint64 deadline = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
}

TEST(SourceHolder, OnceFiresOnceAndIsThenInactive) {
  SourceHolder holder;
  int fired = 0;
  holder.once(1, [&] { ++fired; });
  EXPECT_TRUE(holder.active());
  iterateUntil([&] { return fired > 0; });
  iterateFor(20);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(holder.active());
  // Cancelling after it fired removes nothing (GLib would warn about an unknown id).
  holder.cancel();
}

TEST(SourceHolder, CancelReplaceAndDestroyEndTheSource) {
  int first = 0;
  int second = 0;
  {
    SourceHolder holder;
    holder.once(1, [&] { ++first; });
    holder.once(1, [&] { ++second; });  // replaces the first
    iterateUntil([&] { return second > 0; });
    holder.every(1, [&] { ++first; });
    holder.cancel();
    holder.once(1, [&] { ++first; });
  }  // destroyed before it fires
  iterateFor(20);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(SourceHolder, AJobMayStartTheNextOneOrEndItsHolder) {
  SourceHolder holder;
  int runs = 0;
  std::function<void()> again = [&] {
    if (++runs < 3) holder.once(1, again);
  };
  holder.once(1, again);
  iterateUntil([&] { return runs == 3; });
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(holder.active());

  auto owned = std::make_unique<SourceHolder>();
  bool ran = false;
  owned->once(1, [&] {
    ran = true;
    owned.reset();
  });
  iterateUntil([&] { return ran; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(owned, nullptr);
}

TEST(SourceHolder, EveryRepeatsUntilCancelled) {
  SourceHolder holder;
  int runs = 0;
  holder.every(1, [&] {
    if (++runs == 3) holder.cancel();
  });
  iterateUntil([&] { return runs >= 3; });
  iterateFor(20);
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(holder.active());
}

}  // namespace
}  // namespace tarsel
