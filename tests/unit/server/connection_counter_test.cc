/*
 * Checks the two signals that make a worker unavailable and available again: increment() returns
 * true on the hand-off that reaches the limit, decrement() on the one that brings the count to two
 * below it. The gap keeps a worker at its limit from changing state with each connection that
 * ends. The last tests cover AvailabilitySet, which holds one bit for each index from 0 to 511.
 */
#include "server/connection_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/availability_set.h"

namespace postern::server {
namespace {

TEST(ConnectionCounter, LimitIsReachedAtTheLthHandOffAndClearsTwoDecrementsLater) {
  struct Case {
    const char* name;
    uint64_t limit;
  };
  const Case cases[] = {{"default limit", ConnectionCounter::default_limit}, {"limit 2", 2}, {"limit 5", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionCounter counter(c.limit);
    EXPECT_EQ(counter.open(), 0u);
    // With limit 5 the first four hand-offs return false and the fifth true. On the way down 4 is
    // silent, 3 reports, and 2, 1 and 0 are silent again.
    for (uint64_t i = 1; i < c.limit; ++i) ASSERT_FALSE(counter.increment()) << "hand-off " << i;
    EXPECT_TRUE(counter.increment()) << "the L-th hand-off reaches the limit";
    EXPECT_EQ(counter.open(), c.limit);
    EXPECT_FALSE(counter.decrement()) << "one decrement below the limit is not yet enough";
    EXPECT_TRUE(counter.decrement()) << "available again at L-2 open connections";
    EXPECT_EQ(counter.open(), c.limit - 2);
    while (counter.open() > 0) EXPECT_FALSE(counter.decrement());
  }
}

TEST(ConnectionCounter, HandOffsPastTheLimitDoNotReportItAgain) {
  ConnectionCounter counter(3);
  EXPECT_FALSE(counter.increment());
  EXPECT_FALSE(counter.increment());
  EXPECT_TRUE(counter.increment());
  // The count is now 4, above the limit of 3, so three decrements are needed to reach 1, the
  // reporting point.
  EXPECT_FALSE(counter.increment()) << "forced hand-off to a full worker";
  EXPECT_FALSE(counter.decrement());
  EXPECT_FALSE(counter.decrement());
  EXPECT_TRUE(counter.decrement());
  EXPECT_EQ(counter.open(), 1u);
}

// With a limit of 1 the reporting point would be two below it, a count that can't occur. Raised to
// 2, the point is 0.
TEST(ConnectionCounter, LimitOneIsRaisedToTwoSoTheWorkerCanComeBack) {
  ConnectionCounter counter(1);
  EXPECT_FALSE(counter.increment()) << "one connection does not yet fill a worker";
  EXPECT_TRUE(counter.increment());
  EXPECT_FALSE(counter.decrement());
  EXPECT_TRUE(counter.decrement()) << "the worker announces itself again";
  EXPECT_EQ(counter.open(), 0u);
}

TEST(ConnectionCounter, ConcurrentIncrementsAndDecrementsBalance) {
  ConnectionCounter counter(1'000'000);
  std::thread acceptor([&] {
    for (int i = 0; i < 100000; ++i) counter.increment();
  });
  std::thread worker([&] {
    int ended = 0;
    while (ended < 100000) {
      // This is the only thread that decrements, so a count seen above zero cannot fall to zero
      // before the next line.
      if (counter.open() > 0) {
        counter.decrement();
        ++ended;
      }
    }
  });
  acceptor.join();
  worker.join();
  EXPECT_EQ(counter.open(), 0u);
}

TEST(AvailabilitySet, BitsAcrossAllFourWords) {
  AvailabilitySet set;
  EXPECT_FALSE(set.any());
  // The indexes are the two ends of the range and both sides of 64, 128, 256 and 384, where a
  // wrong word or shift would touch a neighbour.
  for (size_t index : {0u, 63u, 64u, 127u, 128u, 255u, 256u, 383u, 384u, 511u}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(set.set(index));
    EXPECT_TRUE(set.test(index));
    EXPECT_TRUE(set.any());
    for (size_t other : {0u, 63u, 64u, 127u, 128u, 255u, 256u, 383u, 384u, 511u}) {
      if (other != index) {
        EXPECT_FALSE(set.test(other)) << "neighbour " << other;
      }
    }
    set.clear(index);
    EXPECT_FALSE(set.test(index));
    EXPECT_FALSE(set.any());
  }
}

TEST(AvailabilitySet, IndexesFrom512AreRefused) {
  AvailabilitySet set;
  EXPECT_FALSE(set.set(512));
  EXPECT_FALSE(set.test(512));
  EXPECT_FALSE(set.any());
}

}  // namespace
}  // namespace postern::server
