/*
 * Checks that bytes leave an output queue complete and in order when the socket takes just part of
 * them. A helper gathers the queue's pending bytes and a caller's extra view into iovecs, copies
 * out up to a limit and reports the count through sent, which moves both forward. Further tests
 * cover the sending threshold, the copy limit and reset.
 */
#include "http1/output_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace postern::http1 {
namespace {

// Sends like a socket that takes at most `take` bytes per write: returns what went out.
std::string send(OutputQueue& queue, std::string_view& extra, size_t take) {
  // One slot for the pending bytes and one for the extra, which is sent from the caller's memory.
  iovec parts[2];
  const int count = queue.gather(extra, parts);
  std::string out;
  for (int i = 0; i < count && out.size() < take; ++i) {
    const size_t n = std::min(parts[i].iov_len, take - out.size());
    // Copied before sent is called, since the parts may point into the queue's buffer, which sent
    // may empty.
    out.append(static_cast<const char*>(parts[i].iov_base), n);
  }
  queue.sent(out.size(), extra);
  return out;
}

TEST(OutputQueue, PartialWritesSendThePendingBytesThenTheExtraInOrder) {
  struct Case {
    const char* name;
    std::string pending;
    std::string extra;
    std::vector<size_t> writes;  // bytes the socket takes each time; the last repeats
  };
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string chunk(40000, 'c');
  // clang-format off
  const Case cases[] = {
      {"all at once", head, chunk, {100000}},
      {"split inside the pending bytes", head, chunk, {5, 100000}},
      {"split where the extra starts", head, chunk, {head.size(), 100000}},
      {"split inside the extra", head, chunk, {head.size() + 7, 9, 100000}},
      {"a byte at a time", "ab", "cd", {1}},
      {"no extra", head, "", {3}},
      {"only the extra", "", chunk, {16384}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputQueue queue;
    queue.buffer().append(c.pending);
    // Sending shortens this view from the front; the string in the row keeps its length and must
    // outlive the loop.
    std::string_view extra = c.extra;
    std::string out;
    for (size_t i = 0; out.size() < c.pending.size() + c.extra.size(); ++i) {
      // Ends the test if the queue stops handing out bytes, which would otherwise loop forever.
      ASSERT_LT(i, 100000u) << "no progress";
      out += send(queue, extra, c.writes[std::min(i, c.writes.size() - 1)]);
      // No byte is lost or counted twice: after 5 of the 19 head bytes, 14 stay pending beside the
      // 40000 of the extra.
      EXPECT_EQ(queue.pending() + extra.size(), c.pending.size() + c.extra.size() - out.size());
    }
    EXPECT_EQ(out, c.pending + c.extra);
    iovec parts[2];
    EXPECT_EQ(queue.gather(extra, parts), 0) << "nothing is left to send";
    EXPECT_TRUE(queue.buffer().empty()) << "a buffer sent whole starts again from its front";
  }
}

TEST(OutputQueue, BytesWrittenAfterAPartialSendFollowWhatIsLeft) {
  OutputQueue queue;
  queue.buffer().append("abc");
  std::string_view none;
  EXPECT_EQ(send(queue, none, 1), "a");
  // Appended behind the unsent "bc", so 2 + 3 bytes are pending.
  queue.buffer().append("def");
  EXPECT_EQ(queue.pending(), 5u);
  EXPECT_EQ(send(queue, none, 100), "bcdef");
}

TEST(OutputQueue, AnAnswerIsDueByItsPendingBytesNotItsBuffer) {
  OutputQueue queue;
  queue.buffer().append(OutputQueue::send_from - 1, 'x');
  EXPECT_FALSE(queue.due());
  queue.buffer().push_back('x');
  EXPECT_TRUE(queue.due());
  std::string_view none;
  // Takes the pending count back to one below the threshold.
  send(queue, none, 1);
  EXPECT_FALSE(queue.due()) << "a byte sent is no longer pending";
}

TEST(OutputQueue, ChunksBelowSixteenKiBAreCopiedLargerOnesSentWhereTheyAre) {
  // The border is exact: 16383 bytes are copied, 16384 are not.
  for (const size_t size : {size_t{1}, size_t{1024}, size_t{16383}}) EXPECT_TRUE(OutputQueue::copies(size)) << size;
  for (const size_t size : {size_t{16384}, size_t{65536}}) EXPECT_FALSE(OutputQueue::copies(size)) << size;
}

TEST(OutputQueue, ResetForgetsWhatWasPendingAndGivesUpAGrownBuffer) {
  OutputQueue queue;
  queue.buffer().append("abcdef");
  std::string_view none;
  // Leaves "cdef" unsent for the reset to drop.
  send(queue, none, 2);
  queue.reset(4 * OutputQueue::initial_size);
  EXPECT_EQ(queue.pending(), 0u);
  queue.buffer().append("xy");
  EXPECT_EQ(send(queue, none, 100), "xy") << "nothing of the answer before the reset";

  queue.buffer().append(size_t{64} * 1024, 'x');
  queue.reset(4 * OutputQueue::initial_size);
  EXPECT_LE(queue.buffer().capacity(), 4 * OutputQueue::initial_size);
  // The buffer may shrink to its initial size but not below, so the next answer starts with that
  // room.
  EXPECT_GE(queue.buffer().capacity(), OutputQueue::initial_size);
}

}  // namespace
}  // namespace postern::http1
