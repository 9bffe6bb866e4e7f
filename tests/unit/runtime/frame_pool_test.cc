#include "runtime/frame_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/task.h"

namespace postern::runtime {
namespace {

struct LocalPool : FramePool {
  ~LocalPool() { close(); }
};

TEST(FramePool, ReusesABlockForAnySizeOfItsClass) {
  LocalPool pool;
  void* small = pool.allocate(1);
  pool.deallocate(small, 1);
  EXPECT_EQ(pool.kept(FramePool::granule), 1u);
  // The block must hold the largest size of its class, whatever size first asked for it.
  void* full = pool.allocate(FramePool::granule);
  EXPECT_EQ(full, small);
  std::memset(full, 0xab, FramePool::granule);
  EXPECT_EQ(pool.kept(FramePool::granule), 0u);
  void* other_class = pool.allocate(FramePool::granule + 1);
  EXPECT_NE(other_class, full);
  pool.deallocate(full, FramePool::granule);
  pool.deallocate(other_class, FramePool::granule + 1);
  EXPECT_EQ(pool.kept(1), 1u);
  EXPECT_EQ(pool.kept(2 * FramePool::granule), 1u);
}

TEST(FramePool, KeepsAtMostItsLimitAndNothingOversized) {
  LocalPool pool;
  std::vector<void*> blocks;
  for (size_t i = 0; i <= FramePool::keep_per_class; ++i) blocks.push_back(pool.allocate(100));
  for (void* b : blocks) pool.deallocate(b, 100);
  EXPECT_EQ(pool.kept(100), FramePool::keep_per_class);

  void* big = pool.allocate(FramePool::largest + 1);
  std::memset(big, 0, FramePool::largest + 1);
  pool.deallocate(big, FramePool::largest + 1);
  EXPECT_EQ(pool.kept(FramePool::largest + 1), 0u);
}

// After a burst the pool keeps only the few most recently returned blocks of each class, and
// goes on keeping later returns. A block that shrink_to() dropped from its list without freeing
// would show as a leak in the sanitizer build.
TEST(FramePool, ShrinkKeepsTheWarmestFewOfEachClassAndKeepsPooling) {
  LocalPool pool;
  std::vector<void*> burst;
  for (int i = 0; i < 40; ++i) burst.push_back(pool.allocate(100));
  void* other_class = pool.allocate(FramePool::largest);
  pool.deallocate(other_class, FramePool::largest);
  for (void* b : burst) pool.deallocate(b, 100);
  ASSERT_EQ(pool.kept(100), 40u);

  pool.shrink_to(8);
  EXPECT_EQ(pool.kept(100), 8u);
  EXPECT_EQ(pool.kept(FramePool::largest), 1u) << "a class under the keep is left as it was";
  // The blocks returned last are the ones kept, in the same order as before.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pool.allocate(100), burst[burst.size() - 1 - static_cast<size_t>(i)]) << i;
  EXPECT_EQ(pool.kept(100), 0u);
  void* fresh = pool.allocate(100);
  pool.deallocate(fresh, 100);
  EXPECT_EQ(pool.kept(100), 1u) << "the pool still keeps returns after a shrink";
  for (int i = 0; i < 8; ++i) pool.deallocate(burst[burst.size() - 1 - static_cast<size_t>(i)], 100);

  pool.shrink_to(0);
  EXPECT_EQ(pool.kept(100), 0u);
  EXPECT_EQ(pool.kept(FramePool::largest), 0u);
}

TEST(FramePool, ClosedPoolFreesReturnsAtOnce) {
  LocalPool pool;
  void* a = pool.allocate(10);
  void* b = pool.allocate(10);
  pool.deallocate(a, 10);
  pool.close();
  EXPECT_EQ(pool.kept(10), 0u);
  pool.deallocate(b, 10);
  EXPECT_EQ(pool.kept(10), 0u);
}

// A block taken on one thread and returned on another stays with the second, which frees
// it when it ends (the leak checker of the sanitizer build sees it otherwise).
TEST(FramePool, ThreadKeepsForeignBlocksAndFreesThemAtItsEnd) {
  void* block = FramePool::local().allocate(FramePool::granule);
  std::thread([block] {
    FramePool::local().deallocate(block, FramePool::granule);
    EXPECT_EQ(FramePool::local().kept(FramePool::granule), 1u);
  }).join();
}

TEST(FramePool, TaskFramesComeBackToTheThreadPool) {
  if (!frames_pooled) GTEST_SKIP() << "frames come from the heap in this build";
  auto make = [](int v) -> Task<int> { co_return v; };
  auto kept_counts = [] {
    std::vector<size_t> counts;
    for (size_t size = FramePool::granule; size <= FramePool::largest; size += FramePool::granule) {
      counts.push_back(FramePool::local().kept(size));
    }
    return counts;
  };
  // Frame sizes are the compiler's business: find the class by watching a count move.
  std::optional<Task<int>> task(make(1));
  const std::vector<size_t> alive = kept_counts();
  task.reset();
  const std::vector<size_t> ended = kept_counts();
  size_t grown = 0;
  size_t index = 0;
  for (size_t i = 0; i < alive.size(); ++i) {
    if (ended[i] == alive[i] + 1) {
      ++grown;
      index = i;
    }
  }
  ASSERT_EQ(grown, 1u) << "one class kept the ended frame";
  Task<int> next = make(2);
  EXPECT_EQ(kept_counts()[index], alive[index]) << "the next frame of that size takes it again";
}

// Under the address checker a kept block is poisoned, and so is the tail of a block beyond
// the size asked for: each misuse below must stop the process there, as on the heap.
TEST(FramePoolDeathTest, AddressCheckerCatchesMisuseOfPooledBlocks) {
  if (!address_sanitized) GTEST_SKIP() << "only the address checker's build poisons blocks";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*misuse)(FramePool& pool);
  };
  const Case cases[] = {
      {"write_after_return",
       [](FramePool& pool) {
         void* block = pool.allocate(48);
         pool.deallocate(block, 48);
         static_cast<volatile char*>(block)[40] = 1;
       }},
      {"read_after_return_of_a_reused_class",
       [](FramePool& pool) {
         void* first = pool.allocate(48);
         pool.deallocate(first, 48);
         void* again = pool.allocate(48);
         pool.deallocate(again, 48);
         (void)static_cast<volatile char*>(again)[0];
       }},
      {"write_past_the_size_asked_for",
       [](FramePool& pool) {
         void* block = pool.allocate(40);
         static_cast<volatile char*>(block)[40] = 1;
       }},
      {"write_past_the_size_asked_for_on_reuse",
       [](FramePool& pool) {
         pool.deallocate(pool.allocate(64), 64);
         void* block = pool.allocate(33);
         static_cast<volatile char*>(block)[33] = 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          LocalPool pool;
          c.misuse(pool);
        },
        "use-after-poison");
  }
}

// The same uses within bounds pass: a block is usable whole once taken again.
TEST(FramePool, ReusedBlockIsUsableUpToTheSizeAskedFor) {
  LocalPool pool;
  void* block = pool.allocate(FramePool::granule);
  std::memset(block, 1, FramePool::granule);
  pool.deallocate(block, FramePool::granule);
  void* again = pool.allocate(FramePool::granule - 1);
  ASSERT_EQ(again, block);
  std::memset(again, 2, FramePool::granule - 1);
  pool.deallocate(again, FramePool::granule - 1);
}

}  // namespace
}  // namespace postern::runtime
