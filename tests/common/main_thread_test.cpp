/*
 * Checks postToMainThread on the default GLib context. A job posted from the owning thread or from
 * a worker must be queued rather than run inline. Jobs run in posting order on the thread
 * iterating the context, and a move-only job runs once and is destroyed after its run.
 */
#include "common/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tarsel {
namespace {

TEST(PostToMainThread, RunsOnTheLoopInOrderNeverOnThePostersStack) {
  // This thread owns the default context for the test, as the host's main thread does.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  const std::thread::id mainId = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<bool> wrongThread = false;

  // Posted from the thread that owns the context: it must still wait for an iteration.
  postToMainThread([&] { order.push_back(0); });
  EXPECT_TRUE(order.empty()) << "ran on the poster's stack";
  std::thread worker([&] {
    for (int i = 1; i <= 3; ++i) {
      postToMainThread([&, i] {
        if (std::this_thread::get_id() != mainId) wrongThread = true;
        order.push_back(i);
      });
    }
  });
  worker.join();
  // A one-second bound, so a lost job shows up as a wrong order instead of a hang.
  const gint64 deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
  while (order.size() < 4 && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  g_main_context_release(g_main_context_default());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(wrongThread);
}

TEST(PostToMainThread, MoveOnlyJobsRunOnceAndAreReleased) {
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  int seen = 0;
  // The unique_ptr capture makes the lambda move-only. The shared_ptr inside it is the only strong
  // reference left to token.
  postToMainThread([owned = std::make_unique<std::shared_ptr<int>>(std::move(token)), &seen] { seen = **owned; });
  EXPECT_FALSE(watch.expired());
  // Drains every pending source without blocking. The loop ends when an iteration dispatches
  // nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(seen, 7);
  EXPECT_TRUE(watch.expired()) << "the job is destroyed after its run";
}

}  // namespace
}  // namespace tarsel
