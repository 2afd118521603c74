// The reader's turns: one verification at a time in the order they came, a waiting one that
// ends leaves the line, and the reader is left free for the gap after one that held it.
#include "unlockd/reader_turns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarsel::unlock {
namespace {

struct Line {
  explicit Line(unsigned gapMs) : turns(gapMs) {}

  void queue(std::uint64_t id) {
    turns.queue(id, [this, id] { started.push_back({id, g_get_monotonic_time()}); });
  }
  // Runs the main loop until `count` verifications have started or `seconds` have passed.
  void runUntil(std::size_t count, double seconds = 5) {
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (started.size() < count && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  }
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> out;
    for (const auto& s : started) out.push_back(s.id);
    return out;
  }

  struct Start {
    std::uint64_t id;
    gint64 at;
  };
  ReaderTurns turns;
  std::vector<Start> started;
};

TEST(ReaderTurns, OneAtATimeInTheOrderTheyCame) {
  Line line(0);
  for (std::uint64_t id : {1, 2, 3}) line.queue(id);
  line.runUntil(3, 0.3);
  EXPECT_EQ(line.ids(), std::vector<std::uint64_t>{1});
  line.turns.done(1, true);
  line.runUntil(2);
  EXPECT_EQ(line.ids(), (std::vector<std::uint64_t>{1, 2}));
  // One that ends while waiting leaves the line; the holder's end lets the next one in.
  line.turns.done(3, false);
  line.queue(4);
  line.turns.done(2, true);
  line.runUntil(3);
  EXPECT_EQ(line.ids(), (std::vector<std::uint64_t>{1, 2, 4}));
}

TEST(ReaderTurns, AfterAHeldReaderTheNextWaitsTheGap) {
  constexpr unsigned kGapMs = 300;
  Line line(kGapMs);
  line.queue(1);
  line.queue(2);
  line.runUntil(1);
  const gint64 ended = g_get_monotonic_time();
  line.turns.done(1, true);
  line.runUntil(2);
  ASSERT_EQ(line.ids(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_GE(line.started[1].at - ended, kGapMs * 1000);
}

}  // namespace
}  // namespace tarsel::unlock
