/*
 * Tests when a trim of the allocator is due and when it is carried out. TrimSchedule is driven
 * with connection counts, tick by tick, and answers whether to trim; AllocatorTrim collects
 * requests from several threads and acts on them in on_tick. A counting function takes the place
 * of the real trim.
 */
#include "runtime/allocator_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace postern::runtime {
namespace {

// A fall means at most half the peak, on two ticks in a row. In {100, 40, 60, 40, 40} the 60
// breaks the run, so ticks 3 and 4 make the pair and the trim is due on 4. In {200, 80, 80, 40,
// 40, 40} the trim on tick 2 makes 80 the peak, and 40 is half of that, so tick 4 trims again.
TEST(TrimSchedule, TrimsOnceTheCountHasStayedFallenForTwoTicks) {
  struct Case {
    const char* name;
    std::vector<uint64_t> open;   // connections over all workers, one entry per tick
    std::vector<size_t> trimmed;  // the ticks on which the trim is due
  };
  const Case cases[] = {
      {"an idle server never trims", {0, 0, 0, 0}, {}},
      {"a lone connection that ended: once, two ticks later", {1, 0, 0, 0, 0}, {2}},
      {"a burst fallen to half while clients stay", {100, 50, 50, 50, 50}, {2}},
      {"a fall to just over half is no fall", {100, 51, 51, 51, 51}, {}},
      {"a fall that does not last starts the count again", {100, 40, 60, 40, 40}, {4}},
      {"a small peak waits for the server to empty", {40, 10, 10, 10, 0, 0}, {5}},
      {"after a trim the count left is the new peak", {200, 80, 80, 40, 40, 40}, {2, 4}},
      {"a second burst trims again", {100, 0, 0, 100, 0, 0}, {2, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrimSchedule schedule;
    std::vector<size_t> trimmed;
    for (size_t tick = 0; tick < c.open.size(); ++tick) {
      if (schedule.on_tick(c.open[tick])) trimmed.push_back(tick);
    }
    EXPECT_EQ(trimmed, c.trimmed);
  }
}

// Peaks between ticks count: a burst that came and went within one tick is still over.
TEST(TrimSchedule, ABurstBetweenTwoTicksCountsAtItsPeak) {
  TrimSchedule schedule;
  EXPECT_FALSE(schedule.on_tick(0));
  for (uint64_t open = 1; open <= 200; ++open) schedule.opened(open);
  // Without the calls to opened the peak would be 90 and no fall would be seen.
  EXPECT_FALSE(schedule.on_tick(90));
  EXPECT_TRUE(schedule.on_tick(90)) << "90 of a peak of 200 seen between ticks";
}

// Shared by the tests below, so each sets it to zero first.
std::atomic<int> trims_seen{0};
void count_trim() { trims_seen.fetch_add(1); }

TEST(AllocatorTrim, TrimsOnTheNextTickOnceForEveryRequestSinceTheLast) {
  trims_seen = 0;
  AllocatorTrim trim(&count_trim);
  trim.on_tick();
  EXPECT_EQ(trims_seen, 0) << "nothing asked";
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&trim] { trim.request(); });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(trims_seen, 0) << "a request never trims on the asking thread";
  trim.on_tick();
  EXPECT_EQ(trims_seen, 1) << "four requests in one tick: one trim";
  trim.on_tick();
  EXPECT_EQ(trims_seen, 1);
  trim.request();
  trim.on_tick();
  EXPECT_EQ(trims_seen, 2);
}

// The stop drops the request already pending and makes later ones ineffective.
TEST(AllocatorTrim, AStoppedTrimDoesNothing) {
  trims_seen = 0;
  AllocatorTrim trim(&count_trim);
  trim.request();
  trim.stop();
  trim.on_tick();
  trim.request();
  trim.on_tick();
  EXPECT_EQ(trims_seen, 0);
}

}  // namespace
}  // namespace postern::runtime
