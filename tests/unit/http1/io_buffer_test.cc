#include "http1/io_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace postern::http1 {
namespace {

constexpr size_t low_water = 1024;
constexpr size_t max_capacity = 131072 + low_water;

// Fills a buffer the way a connection reads a long head: whatever is free, each time,
// growing when asked. Returns the capacities it grew to.
std::vector<size_t> fill(IoBuffer& buffer, std::unique_ptr<char[]>& spare, size_t total, std::string& sent) {
  std::vector<size_t> grown;
  while (buffer.size() < total) {
    if (const size_t capacity = buffer.prepare_write(spare, low_water, initial_buffer_size, max_capacity)) {
      EXPECT_GT(capacity, buffer.capacity());
      buffer.grow_to(capacity);
      grown.push_back(capacity);
    }
    const size_t n = std::min(buffer.free_space(), total - buffer.size());
    for (size_t i = 0; i < n; ++i) buffer.write_ptr()[i] = static_cast<char>('a' + (sent.size() + i) % 23);
    sent.append(buffer.write_ptr(), n);
    buffer.commit(n);
  }
  return grown;
}

TEST(IoBuffer, LongHeadGrowsByDoublingUpToTheCap) {
  IoBuffer buffer;
  auto spare = std::make_unique_for_overwrite<char[]>(initial_buffer_size);
  const char* standard = spare.get();
  std::string sent;
  // The first write takes the standard block itself.
  EXPECT_EQ(buffer.prepare_write(spare, low_water, initial_buffer_size, max_capacity), 0u);
  EXPECT_EQ(buffer.write_ptr(), standard);
  EXPECT_FALSE(spare);

  auto grown = fill(buffer, spare, 131071, sent);
  // A few copies, not one per 8 KiB: 16, 32, 64, 128 KiB.
  EXPECT_EQ(grown, (std::vector<size_t>{16384, 32768, 65536, 131072}));
  EXPECT_EQ(buffer.view(), sent);
  // Past the head limit only the low water is added, up to the cap.
  grown = fill(buffer, spare, 131072 + 100, sent);
  EXPECT_EQ(grown, (std::vector<size_t>{max_capacity}));
  EXPECT_EQ(buffer.view(), sent);
  EXPECT_LE(buffer.capacity(), max_capacity);
}

TEST(IoBuffer, EnoughFreeAfterMovingNeedsNoGrowth) {
  IoBuffer buffer;
  std::unique_ptr<char[]> spare;
  std::string sent;
  fill(buffer, spare, initial_buffer_size - 100, sent);  // less than the low water free
  buffer.consume(4000);
  // Moving the rest to the front frees enough: no growth, and the bytes are kept.
  EXPECT_EQ(buffer.prepare_write(spare, low_water, initial_buffer_size, max_capacity), 0u);
  EXPECT_EQ(buffer.capacity(), initial_buffer_size);
  EXPECT_EQ(buffer.view(), std::string_view(sent).substr(4000));
}

TEST(IoBuffer, AlwaysLeavesTheLowWaterFree) {
  // Even beyond the cap (which only a caller's fault reaches), a write still has room.
  IoBuffer buffer;
  std::unique_ptr<char[]> spare;
  std::string sent;
  fill(buffer, spare, initial_buffer_size - 10, sent);
  const size_t capacity = buffer.prepare_write(spare, low_water, initial_buffer_size, initial_buffer_size);
  EXPECT_EQ(capacity, initial_buffer_size - 10 + low_water);
}

TEST(IoBuffer, ReleaseKeepsOnlyTheStandardBlock) {
  struct Case {
    const char* name;
    size_t filled;
    bool spare_back;
  };
  const Case cases[] = {{"standard block goes back", 100, true}, {"grown block is freed", 20000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoBuffer buffer;
    std::unique_ptr<char[]> spare;
    std::string sent;
    fill(buffer, spare, c.filled, sent);
    const size_t capacity = buffer.capacity();
    buffer.release(spare);
    EXPECT_EQ(buffer.capacity(), capacity) << "not empty: nothing is released";
    buffer.consume(buffer.size());
    buffer.release(spare);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(static_cast<bool>(spare), c.spare_back);
  }
}

}  // namespace
}  // namespace postern::http1
