#include "runtime/cpu_pinning.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <span>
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

// Pinned or not, a loop's blocking threads keep to the CPUs of the loop's thread.
TEST(CpuPinning, OneThreadPerCpuOfTheMaskIsPinnedAndItsBlockingThreadsWithIt) {
  const std::vector<int> all = cpus_of_this_thread();
  if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const std::vector<int> two{all[0], all[1]};
  struct Case {
    const char* name;
    size_t index;
    size_t threads;
    bool pinned;
  };
  // clang-format off
  const Case cases[] = {
      {"first of two threads",        0, 2, true},
      {"second of two threads",       1, 2, true},
      {"one thread for two CPUs",     0, 1, false},  // a CPU quota set the count: left free
      {"three threads for two CPUs",  2, 3, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<bool> pinned;
    std::vector<int> own, helpers;
    std::thread placed([&] {
      if (!keep_to(two)) return;
      const std::optional<int> home = own_cpu(c.index, c.threads);
      pinned = home && keep_to_cpu(*home);
      own = cpus_of_this_thread();
      auto loop = EventLoop::create(1);
      if (!loop) return;
      auto job = [&]() -> Task<void> {
        helpers =
            (co_await (*loop)->blocking_pool().run([] { return cpus_of_this_thread(); })).value_or(std::vector<int>{});
        (*loop)->stop();
      };
      (*loop)->spawn(job());
      (*loop)->run();
    });
    placed.join();
    ASSERT_TRUE(pinned.has_value()) << "the test could not set up its thread";
    EXPECT_EQ(*pinned, c.pinned);
    const std::vector<int> expected = c.pinned ? std::vector<int>{two[c.index]} : two;
    EXPECT_EQ(own, expected);
    EXPECT_EQ(helpers, expected) << "the blocking thread does not keep to its loop's CPUs";
  }
}

TEST(CpuPinning, AllowedCountIsTheMaskSize) { EXPECT_EQ(allowed_cpu_count(), cpus_of_this_thread().size()); }

}  // namespace
}  // namespace postern::runtime
