/*
 * Checks the ownership and content rules of two message building blocks. HeaderFields is compared
 * through its wire text, its line count and the role bits derived from names, including after
 * copies, moves and growth past the inline space. ChunkBuffer is checked for giving up its block
 * on a move and for handing it back to the thread's pool on release.
 */
#include "http/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace postern::http {
namespace {

using Role = HeaderFields::Role;

TEST(HeaderFields, KeepsWireTextInOrderWithLowerCaseNames) {
  HeaderFields f;
  f.add("Content-Type", "text/html");
  f.add("x-a", "1");
  f.add("x-a", "2");
  f.add_lower_case("etag", "\"1\"");
  // An empty value still gets the colon and space, so its line is "empty: ".
  f.add("empty", "");
  EXPECT_EQ(f.wire(), "content-type: text/html\r\nx-a: 1\r\nx-a: 2\r\netag: \"1\"\r\nempty: \r\n")
      << "several of one name are all kept, in the order added";
  EXPECT_EQ(f.size(), 5u);
  std::vector<std::string> lines;
  // Lines arrive without their CRLF. They are copied into strings, so the comparison doesn't
  // depend on how long the views stay valid.
  f.for_each_line([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(lines, (std::vector<std::string>{"content-type: text/html", "x-a: 1", "x-a: 2", "etag: \"1\"", "empty: "}));
}

TEST(HeaderFields, LowerCasesOnlyTheAsciiLettersOfNames) {
  HeaderFields f;
  // Letters and their neighbours '@' '[' '`' '{' in the first eight bytes and in the tail.
  f.add("AZ@[`{az-\xC1\xDAMZ@[", "v");
  EXPECT_EQ(f.wire(), "az@[`{az-\xC1\xDAmz@[: v\r\n");
}

// Only the whole name decides a role: names that share a length, a prefix or a last letter
// with one of the four are ordinary fields.
TEST(HeaderFields, RolesFollowTheNamesAdded) {
  struct Case {
    const char* name;
    std::vector<std::string_view> names;
    uint8_t roles;
  };
  // Connection and transfer-encoding share the framing bit, so four names give three flags. The
  // look-alikes go into one object, where a single false match would make the result nonzero.
  const Case cases[] = {
      {"none", {}, 0},
      {"ordinary", {"etag", "x-a"}, 0},
      {"date_any_case", {"Date"}, Role::date},
      {"content_length", {"content-length"}, Role::content_length},
      {"connection", {"connection"}, Role::framing},
      {"transfer_encoding", {"Transfer-Encoding"}, Role::framing},
      {"all_four",
       {"etag", "date", "content-length", "transfer-encoding", "connection"},
       Role::date | Role::content_length | Role::framing},
      {"look_alikes",
       {"dat", "dates", "data", "content-lengths", "content-range", "connectio", "transfer-encodinG2"},
       0},
  };
  for (const auto& c : cases) {
    HeaderFields f;
    for (std::string_view name : c.names) f.add(name, "v");
    EXPECT_EQ(f.roles(), c.roles) << c.name;
    HeaderFields copied = f;
    EXPECT_EQ(copied.roles(), c.roles) << c.name << ": a copy keeps the roles";
    HeaderFields moved = std::move(copied);
    EXPECT_EQ(moved.roles(), c.roles) << c.name << ": a move keeps the roles";
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_EQ(copied.roles(), 0) << c.name << ": the moved-from fields are empty";
  }
}

TEST(HeaderFields, OutgrowsItsInlineSpaceAndCopiesOrMovesWhole) {
  HeaderFields small;
  small.add("a", "1");
  HeaderFields big;
  // The value alone is as long as the inline space, so its name and separators push the text past
  // it. The fields before and after show that growth keeps earlier text and that appending still
  // works.
  const std::string value(HeaderFields::inline_capacity, 'v');
  big.add("x-first", "1");
  big.add("x-long", value);
  big.add("x-last", "2");
  const std::string big_wire = "x-first: 1\r\nx-long: " + value + "\r\nx-last: 2\r\n";
  ASSERT_EQ(big.wire(), big_wire);

  for (const HeaderFields* source : {&small, &big}) {
    // An owned snapshot, so later checks compare with text that none of the copies can share.
    const std::string wire(source->wire());
    HeaderFields copy = *source;
    EXPECT_EQ(copy.wire(), wire);
    HeaderFields assigned;
    // Gives the target old content, which the assignment must replace and not append to.
    assigned.add("old", "x");
    assigned = copy;
    EXPECT_EQ(assigned.wire(), wire);
    HeaderFields moved = std::move(copy);
    EXPECT_EQ(moved.wire(), wire);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is checked
    // A moved-from object must be usable again, with nothing of its former text left.
    copy.add("reused", "yes");
    EXPECT_EQ(copy.wire(), "reused: yes\r\n");
    EXPECT_EQ(moved.size(), source->size());
  }
}

TEST(ChunkBuffer, PooledBlocksReturnToTheThreadPool) {
  {
    ChunkBuffer taken = ChunkBuffer::pooled(10);  // the sanitizer build checks how it is freed
    // The source must end up null, or both destructors at the end of this scope would release the
    // same block.
    ChunkBuffer moved = std::move(taken);
    EXPECT_EQ(taken.get(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is checked
    EXPECT_NE(moved.get(), nullptr);
  }
  ChunkBuffer block = ChunkBuffer::pooled(1000);
  std::memset(block.get(), 'x', 1000);
  if (!runtime::frames_pooled) GTEST_SKIP() << "blocks come from the heap in this build";
  // The baseline is read while the block is held, so blocks the pool already kept don't affect the
  // result.
  const size_t while_held = runtime::FramePool::local().kept(1000);
  // Assigning an empty buffer releases the held block, which must raise the kept count for that
  // size by exactly one.
  block = ChunkBuffer();
  EXPECT_EQ(runtime::FramePool::local().kept(1000), while_held + 1);
}

}  // namespace
}  // namespace postern::http
