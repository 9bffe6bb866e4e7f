#include "http1/io_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace postern::http1 {
namespace {

constexpr size_t low_water = read_low_water;
constexpr size_t max_capacity = max_input_capacity;
static_assert(low_water == 1024 && max_capacity == 131072 + low_water, "the growth steps below are for these");

// Fills a buffer the way a connection reads a long head: whatever is free, each time,
// growing when asked. Returns the capacities it grew to.
std::vector<size_t> fill(IoBuffer& buffer, std::unique_ptr<char[]>& spare, size_t total, std::string& sent) {
  std::vector<size_t> grown;
  while (buffer.size() < total) {
    if (const size_t capacity = buffer.prepare_write(spare)) {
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
  EXPECT_EQ(buffer.prepare_write(spare), 0u);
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
  EXPECT_EQ(buffer.prepare_write(spare), 0u);
  EXPECT_EQ(buffer.capacity(), initial_buffer_size);
  EXPECT_EQ(buffer.view(), std::string_view(sent).substr(4000));
}

TEST(IoBuffer, AlwaysLeavesTheLowWaterFree) {
  // Even beyond the cap (which only a caller's fault reaches), a write still has room.
  IoBuffer buffer;
  std::unique_ptr<char[]> spare;
  std::string sent;
  fill(buffer, spare, max_capacity - 10, sent);
  ASSERT_EQ(buffer.capacity(), max_capacity);
  const size_t capacity = buffer.prepare_write(spare);
  EXPECT_EQ(capacity, max_capacity - 10 + low_water);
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

// A connection that waits for the rest of a head holds only its bytes; reading on takes
// the standard block back, so the wait costs no copy beyond the two moves.
TEST(IoBuffer, ShrinkToFitHoldsOnlyTheBytesAndReadingOnTakesTheBlockBack) {
  struct Case {
    const char* name;
    size_t filled;
    size_t consumed;
    size_t held;      // the capacity while waiting
    bool spare_back;  // the standard block went back to the spare
  };
  // clang-format off
  const Case cases[] = {
      {"empty: no memory at all",                         100,  100,   0,     true},
      {"a head in the standard block: its own size",      8000, 0,     8000,  true},
      {"what pipelined heads left of the block",          6000, 5000,  1000,  true},
      {"a full standard block is already its size",       8192, 0,     8192,  false},
      {"the rest of a grown block, within a standard one", 20000, 15000, 5000, false},
      {"more than a standard block stays where it is",    20000, 0,     32768, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoBuffer buffer;
    auto spare = std::make_unique_for_overwrite<char[]>(initial_buffer_size);
    const char* standard = spare.get();
    std::string sent;
    fill(buffer, spare, c.filled, sent);
    buffer.consume(c.consumed);
    const std::string waiting(buffer.view());

    buffer.shrink_to_fit(spare);
    EXPECT_EQ(buffer.capacity(), c.held);
    EXPECT_EQ(buffer.view(), waiting);
    EXPECT_EQ(spare.get() == standard, c.spare_back);

    // Reading on: a buffer held at its size moves into the standard block again (growing
    // from there when less than the low water is free), and no byte is lost.
    fill(buffer, spare, buffer.size() + 3000, sent);
    EXPECT_EQ(buffer.view(), std::string_view(sent).substr(c.consumed));
    if (c.spare_back && c.held + 3000 + low_water <= initial_buffer_size) {
      EXPECT_EQ(buffer.data(), standard);
      EXPECT_FALSE(spare);
    }
    if (c.held != 0 && c.held < initial_buffer_size) {
      EXPECT_GE(buffer.capacity(), initial_buffer_size);
    }
  }
}

}  // namespace
}  // namespace postern::http1
