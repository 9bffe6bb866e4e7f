#include "runtime/intrusive_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace postern::runtime {
namespace {

struct Item : ListHook {
  explicit Item(int v) : value(v) {}
  int value;
};

// Pops the whole list front to back, so a broken forward link or count shows.
std::vector<int> drain(IntrusiveList<Item>& list) {
  std::vector<int> order;
  const size_t size = list.size();
  while (Item* item = list.front()) {
    order.push_back(item->value);
    list.remove(*item);
    EXPECT_FALSE(item->linked());
  }
  EXPECT_EQ(order.size(), size);
  return order;
}

TEST(IntrusiveList, RemovalFromAnyPlaceKeepsTheRestInOrder) {
  struct Case {
    const char* name;
    int removed;  // index into the items below
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"front", 0, {1, 2, 3}},
      {"middle", 2, {0, 1, 3}},
      {"back", 3, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item items[] = {Item(0), Item(1), Item(2), Item(3)};
    IntrusiveList<Item> list;
    list.push_back(items[1]);
    list.push_front(items[0]);
    list.push_back(items[2]);
    list.push_back(items[3]);
    list.remove(items[c.removed]);
    EXPECT_FALSE(items[c.removed].linked());
    // The neighbours' links were mended: adding at both ends after the removal still works.
    Item first(-1);
    Item last(9);
    list.push_front(first);
    list.push_back(last);
    std::vector<int> expected = c.expected;
    expected.insert(expected.begin(), -1);
    expected.push_back(9);
    EXPECT_EQ(drain(list), expected);
    EXPECT_TRUE(list.empty());
  }
}

TEST(IntrusiveList, AnElementCanBeLinkedAgainAndTheListUnlinksWhatIsLeftWhenItEnds) {
  Item a(1);
  Item b(2);
  {
    IntrusiveList<Item> list;
    list.push_back(a);
    list.push_back(b);
    list.remove(a);
    list.push_back(a);
    EXPECT_EQ(list.front(), &b);
    EXPECT_EQ(list.size(), 2u);
  }
  EXPECT_FALSE(a.linked());
  EXPECT_FALSE(b.linked());
}

}  // namespace
}  // namespace postern::runtime
