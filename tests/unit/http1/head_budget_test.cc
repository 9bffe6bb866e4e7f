#include "http1/head_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace postern::http1 {
namespace {

// The bytes a budget still grants, found by asking: every probe gives back what it got.
size_t room(HeadBudget& budget, size_t limit) {
  size_t low = 0, high = limit + 1;  // low is granted, high is not
  while (high - low > 1) {
    const size_t mid = low + (high - low) / 2;
    if (budget.try_reserve(mid)) {
      budget.release(mid);
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

// One step on a budget of 100 bytes, and the count it must leave.
struct Step {
  enum Kind { reserve, release } kind;
  size_t bytes;
  bool granted;  // for reserve
  size_t used_after;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(HeadBudget, ReservesReleasesAndRefuses) {
  // clang-format off
  const Case cases[] = {
      {"up to the limit exactly", {{Step::reserve, 60, true, 60}, {Step::reserve, 40, true, 100}}},
      {"one byte past the limit is refused and takes nothing",
       {{Step::reserve, 60, true, 60}, {Step::reserve, 41, false, 60}, {Step::reserve, 40, true, 100}}},
      {"more than the limit at once", {{Step::reserve, 101, false, 0}}},
      {"a release makes room again",
       {{Step::reserve, 100, true, 100}, {Step::reserve, 1, false, 100}, {Step::release, 30, true, 70},
        {Step::reserve, 30, true, 100}}},
      {"zero bytes are always granted, even when spent",
       {{Step::reserve, 100, true, 100}, {Step::reserve, 0, true, 100}}},
      {"a release too many stops at zero",
       {{Step::reserve, 10, true, 10}, {Step::release, 50, true, 0}, {Step::reserve, 101, false, 0},
        {Step::reserve, 100, true, 100}}},
      {"a huge request cannot wrap the count",
       {{Step::reserve, 50, true, 50}, {Step::reserve, SIZE_MAX - 20, false, 50}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadBudget budget(100);
    for (const auto& step : c.steps) {
      if (step.kind == Step::reserve) {
        EXPECT_EQ(budget.try_reserve(step.bytes), step.granted) << step.bytes;
      } else {
        budget.release(step.bytes);
      }
      EXPECT_EQ(room(budget, 100), 100 - step.used_after);
    }
  }
}

TEST(HeadBudget, ThreadsNeverHoldMoreThanTheLimit) {
  // Eight threads race for a budget of five blocks; each counts what it holds in a shared
  // tally, which must never pass five, and all is given back at the end.
  constexpr size_t block = 4096;
  constexpr size_t blocks = 5;
  constexpr int rounds = 20000;
  HeadBudget budget(blocks * block);
  std::atomic<size_t> held{0};
  std::atomic<size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        if (!budget.try_reserve(block)) continue;
        const size_t now = held.fetch_add(1) + 1;
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held.fetch_sub(1);
        budget.release(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), blocks);
  // Every grant was given back, none lost to a race.
  EXPECT_EQ(room(budget, blocks * block), blocks * block);
}

}  // namespace
}  // namespace postern::http1
