#include "http/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace postern::http {
namespace {

using Role = HeaderFields::Role;

TEST(HeaderFields, KeepsWireTextInOrderWithLowerCaseNames) {
  HeaderFields f;
  f.add("Content-Type", "text/html");
  f.add("x-a", "1");
  f.add("x-a", "2");
  EXPECT_EQ(f.wire(), "content-type: text/html\r\nx-a: 1\r\nx-a: 2\r\n");
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f.get("x-a"), "1") << "the first of several";
  EXPECT_EQ(f.get("content-type"), "text/html");
  EXPECT_FALSE(f.get("content"));

  f.set("x-a", "3");
  EXPECT_EQ(f.wire(), "content-type: text/html\r\nx-a: 3\r\n") << "set replaces every earlier one, at the end";
  f.remove("content-type");
  EXPECT_EQ(f.wire(), "x-a: 3\r\n");
  f.remove("absent");
  EXPECT_EQ(f.size(), 1u);
  f.add("empty", "");
  EXPECT_EQ(f.get("empty"), "");
}

TEST(HeaderFields, LowerCasesOnlyTheAsciiLettersOfNames) {
  HeaderFields f;
  // Letters and their neighbours '@' '[' '`' '{' in the first eight bytes and in the tail.
  f.add("AZ@[`{az-\xC1\xDAMZ@[", "v");
  EXPECT_EQ(f.wire(), "az@[`{az-\xC1\xDAmz@[: v\r\n");
}

TEST(HeaderFields, NamesThatShareAFilterBitAreStillTellApart) {
  // "x-a" and "x-aaaaaaaaab" fall on the same bit of the name filter, and one starts the other.
  HeaderFields f;
  f.add("x-aaaaaaaaab", "long");
  f.add("etag", "\"1\"");
  EXPECT_FALSE(f.get("x-a"));
  EXPECT_FALSE(f.get("x-ag")) << "same length and last letter as etag";
  f.remove("x-a");
  f.remove("x-ag");
  EXPECT_EQ(f.wire(), "x-aaaaaaaaab: long\r\netag: \"1\"\r\n");
}

TEST(HeaderFields, RolesFollowAddsAndRemoves) {
  HeaderFields f;
  f.add("etag", "\"1\"");
  EXPECT_EQ(f.roles(), 0);
  f.add("Date", "d");
  f.add("content-length", "3");
  f.add("transfer-encoding", "chunked");
  f.add("connection", "close");
  EXPECT_EQ(f.roles(), Role::date | Role::content_length | Role::framing);
  f.remove("connection");
  EXPECT_EQ(f.roles(), Role::date | Role::content_length | Role::framing) << "transfer-encoding is framing too";
  f.remove("transfer-encoding");
  f.remove("date");
  EXPECT_EQ(f.roles(), Role::content_length);
}

TEST(HeaderFields, OutgrowsItsInlineSpaceAndCopiesOrMovesWhole) {
  HeaderFields small;
  small.add("a", "1");
  HeaderFields big;
  const std::string value(HeaderFields::inline_capacity, 'v');
  big.add("x-first", "1");
  big.add("x-long", value);
  big.add("x-last", "2");
  const std::string big_wire = "x-first: 1\r\nx-long: " + value + "\r\nx-last: 2\r\n";
  ASSERT_EQ(big.wire(), big_wire);
  EXPECT_EQ(big.get("x-last"), "2");

  for (const HeaderFields* source : {&small, &big}) {
    const std::string wire(source->wire());
    HeaderFields copy = *source;
    EXPECT_EQ(copy.wire(), wire);
    HeaderFields assigned;
    assigned.add("old", "x");
    assigned = copy;
    EXPECT_EQ(assigned.wire(), wire);
    HeaderFields moved = std::move(copy);
    EXPECT_EQ(moved.wire(), wire);
    EXPECT_TRUE(copy.empty());
    copy.add("reused", "yes");
    EXPECT_EQ(copy.wire(), "reused: yes\r\n");
    EXPECT_EQ(moved.size(), source->size());
  }
}

TEST(ChunkBuffer, PooledBlocksReturnToTheThreadPoolAndArraysToTheHeap) {
  {
    ChunkBuffer array(std::make_unique<char[]>(10));  // the sanitizer build checks how it is freed
    ChunkBuffer moved = std::move(array);
    EXPECT_EQ(array.get(), nullptr);
    EXPECT_NE(moved.get(), nullptr);
  }
  ChunkBuffer block = ChunkBuffer::pooled(1000);
  std::memset(block.get(), 'x', 1000);
  if (!runtime::frames_pooled) GTEST_SKIP() << "blocks come from the heap in this build";
  const size_t while_held = runtime::FramePool::local().kept(1000);
  block = ChunkBuffer();
  EXPECT_EQ(runtime::FramePool::local().kept(1000), while_held + 1);
}

}  // namespace
}  // namespace postern::http
