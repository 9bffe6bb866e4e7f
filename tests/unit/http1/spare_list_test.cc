#include "server/http1/spare_list.h"

#include <gtest/gtest.h>

#include <memory>

namespace postern::server::http1 {
namespace {

std::unique_ptr<int> item(int v) { return std::make_unique<int>(v); }

TEST(SpareList, GivesBackLastInFirstOutAndRefusesBeyondItsCap) {
  SpareList<std::unique_ptr<int>> spares(0, 2);
  auto a = item(1), b = item(2), c = item(3);
  EXPECT_TRUE(spares.give(a));
  EXPECT_TRUE(spares.give(b));
  EXPECT_FALSE(spares.give(c));
  ASSERT_TRUE(c) << "a refused item stays with the caller";
  EXPECT_EQ(*spares.take(), 2);
  EXPECT_EQ(*spares.take(), 1);
  EXPECT_TRUE(spares.empty());
}

TEST(SpareList, TrimDropsOnlyWhatAWholePeriodLeftUntouchedDownToTheKeep) {
  SpareList<std::unique_ptr<int>> spares(2, 100);
  auto give = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto x = item(i);
      spares.give(x);
    }
  };
  give(10);
  spares.trim();
  EXPECT_EQ(spares.size(), 10u) << "given back during the period: they were in use in it";
  spares.trim();
  EXPECT_EQ(spares.size(), 2u) << "an idle period drops all but the kept ones";

  give(6);
  std::vector<std::unique_ptr<int>> in_use;
  for (int i = 0; i < 6; ++i) in_use.push_back(spares.take());
  for (auto& x : in_use) spares.give(x);
  spares.trim();
  EXPECT_EQ(spares.size(), 8u) << "a busy period keeps what it used";
  spares.trim();
  EXPECT_EQ(spares.size(), 2u);
}

}  // namespace
}  // namespace postern::server::http1
