#include "http1/spare_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http1/workspace.h"

namespace postern::http1 {
namespace {

std::unique_ptr<int> item(int v) { return std::make_unique<int>(v); }

TEST(SpareList, GivesBackLastInFirstOutAndRefusesBeyondItsCapOrLimit) {
  SpareList<std::unique_ptr<int>> spares(0, 2);
  // Named variables, because give() empties the caller's pointer only when it accepts the item.
  auto a = item(1), b = item(2), c = item(3);
  EXPECT_TRUE(spares.give(a, 10));
  EXPECT_TRUE(spares.give(b, 10));
  EXPECT_FALSE(spares.give(c, 10));
  ASSERT_TRUE(c) << "a refused item stays with the caller";
  EXPECT_EQ(*spares.take(), 2);
  EXPECT_EQ(*spares.take(), 1);
  EXPECT_TRUE(spares.empty());

  SpareList<std::unique_ptr<int>> limited(0, 100);
  for (int i = 0; i < 5; ++i) {
    auto x = item(i);
    limited.give(x, 10);
  }
  // Five spares, 0 to 4, are held when the limit falls to 2: the item is refused and 0, 1 and 2
  // go, leaving 3 and 4.
  EXPECT_FALSE(limited.give(c, 2));
  EXPECT_EQ(limited.size(), 2u) << "a lower limit drops the spares above it";
  EXPECT_EQ(*limited.take(), 4) << "the most recently given stay";
}

TEST(SpareList, TrimDropsOnlyWhatAWholePeriodLeftUntouchedDownToTheKeep) {
  // Keeps 2 through any trim; the cap of 100 is too high to matter here.
  SpareList<std::unique_ptr<int>> spares(2, 100);
  auto give = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto x = item(i);
      spares.give(x, 100);
    }
  };
  give(10);
  spares.trim();
  EXPECT_EQ(spares.size(), 10u) << "given back during the period: they were in use in it";
  spares.trim();
  EXPECT_EQ(spares.size(), 2u) << "an idle period drops all but the kept ones";

  give(6);
  std::vector<std::unique_ptr<int>> in_use;
  // Taking six of the eight leaves two untouched, no more than the keep, so the next trim drops
  // nothing.
  for (int i = 0; i < 6; ++i) in_use.push_back(spares.take());
  for (auto& x : in_use) spares.give(x, 100);
  spares.trim();
  EXPECT_EQ(spares.size(), 8u) << "a busy period keeps what it used";
  spares.trim();
  EXPECT_EQ(spares.size(), 2u);
}

TEST(SpareList, ShrinkKeepsOnlyTheMostRecentlyGivenAtOnce) {
  SpareList<std::unique_ptr<int>> spares(2, 100);
  for (int i = 0; i < 10; ++i) {
    auto x = item(i);
    spares.give(x, 100);
  }
  spares.shrink_to(3);
  ASSERT_EQ(spares.size(), 3u) << "no period of disuse is waited for";
  EXPECT_EQ(*spares.take(), 9);
  spares.shrink_to(5);
  EXPECT_EQ(spares.size(), 2u) << "fewer than the keep: nothing dropped";
  spares.trim();
  spares.trim();
  EXPECT_EQ(spares.size(), 2u) << "what release kept is within the idle keep";
  EXPECT_EQ(*spares.take(), 8);
}

TEST(WorkspacePool, GivenWorkspacesComeBackEmptyAndSmall) {
  WorkspacePool pool;
  std::unique_ptr<Workspace> first = pool.take();
  ASSERT_NE(first->input_block, nullptr);
  EXPECT_GE(first->output.buffer().capacity(), OutputQueue::initial_size);
  first->output.buffer().append("bytes of an answer");
  Workspace* const address = first.get();
  pool.give(std::move(first), spare_keep);
  std::unique_ptr<Workspace> again = pool.take();
  EXPECT_EQ(again.get(), address) << "the given workspace comes back";
  EXPECT_EQ(again->output.pending(), 0u);

  again->output.buffer().append(size_t{64} * 1024, 'x');  // an answer far larger than usual
  pool.give(std::move(again), spare_keep);
  std::unique_ptr<Workspace> kept = pool.take();
  EXPECT_LT(kept->output.buffer().capacity(), size_t{64} * 1024) << "a grown output is not kept";
  EXPECT_GE(kept->output.buffer().capacity(), OutputQueue::initial_size);
}

}  // namespace
}  // namespace postern::http1
