#include "runtime/scheduling.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace postern::runtime {
namespace {

// The slice the scheduler reports for the calling thread, in nanoseconds, where it does.
std::optional<long> own_slice() {
  std::ifstream sched("/proc/thread-self/sched");
  std::string line;
  while (std::getline(sched, line)) {
    if (!line.starts_with("se.slice")) continue;
    return std::stol(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

TEST(Scheduling, AShortSliceAskedForGoesToTheThreadsItStartsThen) {
  std::optional<long> before, after, other;
  bool accepted = false;
  std::thread asking([&] {
    before = own_slice();
    accepted = ask_for_short_slices();
    after = own_slice();
    std::thread neighbour([&] { other = own_slice(); });
    neighbour.join();
  });
  asking.join();
  if (!accepted || !after) GTEST_SKIP() << "this kernel takes no slice request, or does not show it";
  EXPECT_EQ(*after, 100'000);
  ASSERT_TRUE(before.has_value());
  EXPECT_NE(*before, 100'000) << "the slice was short already: the test shows nothing";
  // A worker's blocking threads, started from it, share its short turns.
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, 100'000);
}

}  // namespace
}  // namespace postern::runtime
