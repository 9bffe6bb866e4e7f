/*
 * Tests the choice of a CPU for a worker in three steps: parsing the kernel's per-CPU tick
 * counters, choosing from the shares of one interval, and reviewing successive samples over time.
 * The input is made-up text and numbers, so the results do not depend on the load of the machine.
 * CpuPlacement only proposes a CPU; the caller reports a move with moved_to(), and that starts the
 * settling time.
 */
#include "server/cpu_placement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace postern::server {
namespace {

using namespace std::chrono_literals;

TEST(CpuPlacement, ParsesThePerCpuLinesOnly) {
  const std::string stat =
      "cpu  900 10 300 5000 20 0 40 5 0 0\n"
      "cpu0 100 1 30 800 2 0 4 1 0 0\n"
      "cpu2 200 0 50 700 3 1 6 0 0 0\n"
      "intr 123456 1 2 3\n"
      "cpuX garbage\n"
      "ctxt 987\n";
  // The result is indexed by CPU number, so cpu2 makes it three long and the absent cpu1 stays all
  // zero. The total line and the malformed cpuX line add nothing.
  const std::vector<CpuTimes> cpus = parse_cpu_times(stat);
  ASSERT_EQ(cpus.size(), 3u);
  EXPECT_EQ(cpus[0].busy, 100u + 1 + 30 + 1);  // user nice system steal
  EXPECT_EQ(cpus[0].idle, 800u + 2);           // idle iowait
  EXPECT_EQ(cpus[0].interrupts, 0u + 4);       // irq softirq
  EXPECT_EQ(cpus[1].busy + cpus[1].idle + cpus[1].interrupts, 0u) << "a CPU without a line";
  EXPECT_EQ(cpus[2].busy, 200u + 50);
  EXPECT_EQ(cpus[2].idle, 703u);
  EXPECT_EQ(cpus[2].interrupts, 7u);
  EXPECT_TRUE(parse_cpu_times("").empty());
  EXPECT_TRUE(parse_cpu_times("cpu 1 2 3\n").empty());
}

TEST(CpuPlacement, ChoosesWhereAWorkerShouldBe) {
  struct Case {
    const char* name;
    int current;
    std::vector<CpuShare> cpus;  // home is CPU 0
    double own_busy;
    double process_busy;
    int expected;
  };
  // Stands for running on no single CPU, both as the current state and as the answer.
  constexpr int free = free_on_mask;
  // clang-format off
  const Case cases[] = {
      {"alone at home",                        0, {{0, 0.6, 0.4}, {1, 0.1, 0.9}}, 0.55, 0.7, 0},
      {"home held by other work, an idle CPU", 0, {{0, 1.0, 0.0}, {1, 0.1, 0.9}}, 0.5,  0.6, 1},
      {"home held by other work, none idle",   0, {{0, 1.0, 0.0}, {1, 0.7, 0.3}}, 0.5,  1.1, free},
      {"other work within the limit",          0, {{0, 0.9, 0.1}, {1, 0.0, 1.0}}, 0.65, 0.7, 0},
      {"away, home free again",                1, {{0, 0.1, 0.9}, {1, 0.5, 0.5}}, 0.3,  0.5, 0},
      {"away, home still held",                1, {{0, 1.0, 0.0}, {1, 0.5, 0.5}}, 0.3,  0.5, 1},
      {"free, the other work gone",            free, {{0, 0.5, 0.5}, {1, 0.4, 0.6}}, 0.3, 0.9, 0},
      {"free, the other work still there",     free, {{0, 1.0, 0.0}, {1, 0.9, 0.1}}, 0.3, 0.8, free},
      {"free, home idle though work remains",  free, {{0, 0.1, 0.9}, {1, 1.0, 0.0}}, 0.3, 0.5, 0},
      {"a CPU not in the sample",              3, {{0, 1.0, 0.0}, {1, 0.1, 0.9}}, 0.0,  0.0, 3},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Other work at home is its busy share less the worker's own. In the second case 1.0 - 0.5
    // leaves 0.5 and the worker moves; in the fourth 0.9 - 0.65 leaves 0.25 and it stays, although
    // CPU 1 is wholly idle.
    EXPECT_EQ(choose_cpu(0, c.current, c.cpus, c.own_busy, c.process_busy), c.expected) << c.name;
  }
}

// Gives each CPU only user and idle ticks. The total line may stay zero because the parser skips
// it.
std::string stat_of(uint64_t busy0, uint64_t idle0, uint64_t busy1, uint64_t idle1) {
  return "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 " + std::to_string(busy0) + " 0 0 " + std::to_string(idle0) +
         " 0 0 0 0 0 0\ncpu1 " + std::to_string(busy1) + " 0 0 " + std::to_string(idle1) + " 0 0 0 0 0 0\n";
}

TEST(CpuPlacement, ReviewsTheIntervalBetweenTwoSamplesAndSettlesAfterAMove) {
  // Ticks of one tenth of a second: CPU 0 fully busy, the worker's threads a fifth of it,
  // CPU 1 idle: the worker should move there, and not again within the settling time.
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Counters are in clock ticks, so the step is derived from the system's rate: at 100 ticks a
  // second, a tenth is 10 ticks.
  const auto tenth = static_cast<uint64_t>(hz / 10);
  const std::chrono::nanoseconds fifth_of_tenth = 20ms;
  CpuPlacement placement(0, {0, 1});
  const runtime::Instant t0 = runtime::Clock::now();
  // Counters and thread times are running totals, so this call only sets the base for the next
  // difference.
  EXPECT_EQ(placement.review(stat_of(1000, 1000, 1000, 1000), 0ns, 0ns, t0), 0) << "one sample decides nothing";
  const int to =
      placement.review(stat_of(1000 + tenth, 1000, 1000, 1000 + tenth), fifth_of_tenth, fifth_of_tenth, t0 + 100ms);
  // In this interval CPU 0 gained only busy ticks, 100 ms of them, and the worker used 20 ms. The
  // other 80 ms are foreign work, while CPU 1 was idle throughout.
  EXPECT_EQ(to, 1);
  placement.moved_to(to, t0 + 100ms);
  // Home is idle now, but a move waits for the settling time.
  EXPECT_EQ(placement.review(stat_of(1000 + tenth, 1000 + tenth, 1000 + tenth, 1000 + tenth), 2 * fifth_of_tenth,
                             2 * fifth_of_tenth, t0 + 200ms),
            1);
  // The time is exactly the move plus the settling time, so this also checks that the bound itself
  // is enough.
  EXPECT_EQ(placement.review(stat_of(1000 + tenth, 1000 + 2 * tenth, 1000 + 2 * tenth, 1000 + tenth),
                             3 * fifth_of_tenth, 3 * fifth_of_tenth, t0 + 100ms + CpuPlacement::settle),
            0)
      << "home is free again";
}

}  // namespace
}  // namespace postern::server
