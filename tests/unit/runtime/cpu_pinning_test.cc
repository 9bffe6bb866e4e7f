#include "runtime/cpu_pinning.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"

namespace postern::runtime {
namespace {

std::vector<int> cpus_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool keep_to(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// The loop's thread is left where the kernel puts it within its mask; its blocking threads
// keep to the CPU it runs on, and follow it when it moves.
TEST(CpuPinning, BlockingThreadsFollowTheLoopThreadsCpuWithinItsMask) {
  const std::vector<int> all = cpus_of_this_thread();
  if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const std::vector<int> two{all[0], all[1]};
  struct Step {
    const char* name;
    std::vector<int> loop_mask;  // set on the loop's thread before the job, as an operator would
  };
  const Step steps[] = {
      {"free on two CPUs", two},
      {"moved to the second", {two[1]}},
      {"moved to the first", {two[0]}},
      {"free again", two},
  };
  struct Seen {
    int loop_cpu = -1;
    std::vector<int> loop_mask, helper_mask;
  };
  std::vector<Seen> seen;
  bool set_up = true;
  std::thread placed([&] {
    auto loop = EventLoop::create(1);
    if (!loop) {
      set_up = false;
      return;
    }
    auto jobs = [&]() -> Task<void> {
      for (const Step& step : steps) {
        if (!keep_to(step.loop_mask)) set_up = false;
        Seen s;
        // As many hand-overs as a move to a CPU the loop settled on takes.
        for (unsigned i = 0; i < CpuFollower::settle; ++i) {
          s.helper_mask = (co_await (*loop)->blocking_pool().run([] {
                            return cpus_of_this_thread();
                          })).value_or(std::vector<int>{});
        }
        s.loop_mask = cpus_of_this_thread();
        s.loop_cpu = ::sched_getcpu();
        seen.push_back(s);
      }
      (*loop)->stop();
    };
    (*loop)->spawn(jobs());
    (*loop)->run();
  });
  placed.join();
  ASSERT_TRUE(set_up) << "the test could not place its thread";
  ASSERT_EQ(seen.size(), std::size(steps));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(seen[i].loop_mask, steps[i].loop_mask) << "the loop's own mask was changed";
    ASSERT_EQ(seen[i].helper_mask.size(), 1u) << "the blocking thread is not kept to one CPU";
    const int helper_cpu = seen[i].helper_mask[0];
    EXPECT_NE(std::find(steps[i].loop_mask.begin(), steps[i].loop_mask.end(), helper_cpu), steps[i].loop_mask.end())
        << "the blocking thread was sent outside its loop's mask";
    // Where the loop has one CPU, the helper shares it; where it is free, the helper keeps to
    // the CPU the loop ran on at the hand-over (the loop may since have moved).
    if (steps[i].loop_mask.size() == 1) {
      EXPECT_EQ(helper_cpu, steps[i].loop_mask[0]);
    }
  }
}

// A blocking thread that left on its own (idle) is joined only at the loop's next tick. Until
// then its handle names no thread, and the system would apply a move through it to the caller:
// the loop's own thread must keep its mask when the others follow it.
TEST(CpuPinning, AMoveSkipsABlockingThreadThatHasLeft) {
  using namespace std::chrono_literals;
  const std::vector<int> all = cpus_of_this_thread();
  if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const std::vector<int> first{all[0]}, second{all[1]}, both{all[0], all[1]};
  bool set_up = true;
  std::vector<int> loop_mask;
  std::thread placed([&] {
    auto loop = EventLoop::create(2);
    if (!loop) {
      set_up = false;
      return;
    }
    BlockingPool& pool = (*loop)->blocking_pool();
    pool.use_timing({.idle = 20ms, .stranded = 5s});
    auto slow = [&]() -> Task<void> { co_await pool.run([] { std::this_thread::sleep_for(30ms); }); };
    auto quick = [&]() -> Task<void> { co_await pool.run([] {}); };
    auto steps = [&]() -> Task<void> {
      set_up = keep_to(first);
      // A slow job holds the first thread; the one queued behind it gets a second thread.
      (*loop)->spawn(slow());
      co_await slow();
      co_await (*loop)->sleep(60ms);  // one of the two has left, well before the 500 ms tick
      set_up = set_up && keep_to(second);
      co_await quick();
      set_up = set_up && keep_to(both);  // still on the second CPU, now free to run on both
      for (unsigned i = 0; i < CpuFollower::settle; ++i) co_await quick();
      loop_mask = cpus_of_this_thread();
      (*loop)->stop();
    };
    (*loop)->spawn(steps());
    (*loop)->run();
  });
  placed.join();
  ASSERT_TRUE(set_up) << "the test could not place its thread";
  EXPECT_EQ(loop_mask, both) << "moving the blocking threads narrowed the loop's own thread";
}

TEST(CpuPinning, BlockingThreadsFollowALoopThatSettlesOnAnotherCpuNotOneThatBounces) {
  struct Case {
    const char* name;
    std::vector<int> seen;       // the loop's CPU at each hand-over
    std::vector<int> moves;      // where the threads were moved, in order
    std::optional<int> kept_to;  // where they keep to at the end
  };
  // clang-format off
  const Case cases[] = {
      {"the first hand-over places them",       {3},                   {3},    3},
      {"staying moves nothing",                 {3, 3, 3, 3, 3},       {3},    3},
      {"bouncing moves nothing",                {3, 1, 2, 1, 2, 5, 1}, {3},    3},
      {"settled elsewhere after four",          {3, 1, 1, 1, 1},       {3, 1}, 1},
      {"three elsewhere is not settled",        {3, 1, 1, 1, 3, 1},    {3},    3},
      {"a visit home restarts the count",       {3, 2, 2, 2, 3, 2, 2, 2, 2}, {3, 2}, 2},
      {"another CPU restarts the count",        {3, 2, 2, 2, 4, 4, 4, 4}, {3, 4}, 4},
      {"nothing seen, nothing kept",            {},                    {},     std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuFollower follower;
    std::vector<int> moves;
    for (int cpu : c.seen) {
      if (const auto to = follower.observe(cpu)) moves.push_back(*to);
    }
    EXPECT_EQ(moves, c.moves);
    EXPECT_EQ(follower.current(), c.kept_to);
  }
}

TEST(CpuPinning, AllowedCountIsTheMaskSize) { EXPECT_EQ(allowed_cpu_count(), cpus_of_this_thread().size()); }

}  // namespace
}  // namespace postern::runtime
