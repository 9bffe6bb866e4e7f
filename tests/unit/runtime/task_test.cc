#include "runtime/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace postern::runtime {
namespace {

// Runs a task to completion when every await inside it completes synchronously.
template <typename T>
T run_sync(Task<T> task) {
  std::optional<T> result;
  auto driver = [](Task<T> t, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(t)); };
  Task<void> d = driver(std::move(task), result);
  auto h = d.release();
  h.resume();
  EXPECT_TRUE(h.done());
  h.promise().take();
  h.destroy();
  return std::move(*result);
}

struct Counted {
  static inline int alive = 0;
  Counted() { ++alive; }
  Counted(const Counted&) { ++alive; }
  Counted(Counted&&) noexcept { ++alive; }
  ~Counted() { --alive; }
};

TEST(Task, DoesNotStartUntilAwaited) {
  bool started = false;
  auto make = [](bool& flag) -> Task<int> {
    flag = true;
    co_return 1;
  };
  Task<int> t = make(started);
  EXPECT_FALSE(started);
  EXPECT_EQ(run_sync(std::move(t)), 1);
  EXPECT_TRUE(started);
}

Task<int> one() { co_return 1; }

Task<int> sum_of_many(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += co_await one();
  co_return total;
}

TEST(Task, ManySynchronousCompletionsDoNotGrowTheStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
  // g++ turns the symmetric transfer into a tail call only in optimised builds without
  // ASan/TSan stack instrumentation; elsewhere a million resumptions overflow the stack.
  GTEST_SKIP() << "symmetric transfer is not a tail call in this build";
#endif
  // Without symmetric transfer a million nested resumptions would overflow the stack.
  EXPECT_EQ(run_sync(sum_of_many(1'000'000)), 1'000'000);
}

TEST(Task, DestroyingAnUnawaitedTaskDestroysCapturedArguments) {
  auto make = [](Counted) -> Task<int> { co_return 0; };
  {
    Task<int> t = make(Counted{});
    EXPECT_GE(Counted::alive, 1);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Task, ExceptionReachesTheAwaiter) {
  auto thrower = []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  auto catcher = [](Task<int> t) -> Task<int> {
    try {
      co_return co_await std::move(t);
    } catch (const std::runtime_error&) {
      co_return -1;
    }
  };
  EXPECT_EQ(run_sync(catcher(thrower())), -1);
}

}  // namespace
}  // namespace postern::runtime
