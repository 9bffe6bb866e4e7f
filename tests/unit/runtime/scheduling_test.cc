#include "runtime/scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

pid_t own_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// nice and policy are a thread's own on Linux: set them on the calling thread alone.
bool set_own_nice(int nice) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()), nice) == 0; }
int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(own_tid())); }
bool set_own_policy(int policy, int priority) {
  const sched_param param{.sched_priority = priority};
  return ::sched_setscheduler(0, policy, &param) == 0;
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

// Whatever the operator started the process with stays: the slice comes on top or not at all.
TEST(Scheduling, TheThreadsNiceAndPolicyHoldAroundTheSliceRequest) {
  struct Case {
    const char* name;
    int policy;
    int priority;
    int nice;
    bool slice_applies;
  };
  // clang-format off
  const Case cases[] = {
      {"niced",                 SCHED_OTHER, 0, 10, true},
      {"batch",                 SCHED_BATCH, 0, 0,  true},
      {"batch and niced",       SCHED_BATCH, 0, 5,  true},
      {"idle policy",           SCHED_IDLE,  0, 0,  false},
      {"real-time round robin", SCHED_RR,    1, 0,  false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool set_up = false, accepted = false;
    int policy = -1, nice = -100;
    std::optional<long> before, after;
    std::thread asking([&] {
      set_up = set_own_policy(c.policy, c.priority) && set_own_nice(c.nice);
      if (!set_up) return;
      before = own_slice();
      accepted = ask_for_short_slices();
      after = own_slice();
      policy = ::sched_getscheduler(0);
      nice = own_nice();
    });
    asking.join();
    if (!set_up) {
      // Real time needs privilege; the others only lower the thread's claim.
      EXPECT_EQ(c.policy, SCHED_RR) << "an unprivileged thread may always lower its priority";
      continue;
    }
    EXPECT_EQ(policy, c.policy) << "the policy was changed";
    if (c.policy != SCHED_RR) {
      EXPECT_EQ(nice, c.nice) << "the nice value was changed";
    }
    if (!c.slice_applies) {
      EXPECT_FALSE(accepted);
      EXPECT_EQ(before, after) << "the slice of a thread it means nothing to was touched";
    } else if (accepted && after) {
      EXPECT_EQ(*after, 100'000);
    }
  }
}

}  // namespace
}  // namespace postern::runtime
