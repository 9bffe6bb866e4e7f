/*
 * Exercises StaticTree against real files and symbolic links in a temporary directory, calling
 * handle directly with a request and the path remainder. The tables run through one checker, which
 * compares status, fields and body, and drains a streamed body on an event loop to get its bytes.
 * Other tests read single response fields, set file times between requests, or change the working
 * directory to show what a base path is bound to. That directory belongs to the whole process, so
 * those tests put it back at their end.
 */
#include "static/static_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"
#include "tests/support/response_fields.h"

namespace postern::static_content {
namespace {

using testing::request_with;
using testing::TempDir;

// ./web with a.txt, a+b, a%2Fb, x:y, sub/c.txt, a link out of the tree and a broken link.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = root_.dir("web");
    // These two files lie beside web, not in it, so their content can appear in an answer only
    // through a link or a base that resolved wrongly.
    root_.file("outside.txt", "outside");
    root_.file("top.txt", "top");
    root_.file("web/a.txt", "alpha");
    root_.file("web/a+b", "plus");
    // The name holds a literal percent sign. The request "/a%252Fb" reaches it by decoding exactly
    // once; a second decoding would turn the name into a/b.
    root_.file("web/a%2Fb", "percent");
    root_.file("web/x:y", "colon");
    root_.dir("web/sub");
    root_.file("web/sub/c.txt", "charlie");
    std::filesystem::create_symlink(root_.path() + "/outside.txt", web_ + "/l");
    // The target is never created, so the link exists while opening it fails.
    std::filesystem::create_symlink(root_.path() + "/nothing", web_ + "/broken");
    std::filesystem::create_directory_symlink(web_ + "/sub", web_ + "/sublink");
  }
  TempDir root_;
  std::string web_;
};

struct Expect {
  uint16_t status;
  std::string body;   // served file content, or the text of a text answer
  // Compared in both directions: where this is false, the response must carry a field or a body.
  bool bare = false;  // the not-found answer: no fields and an empty body
};

struct TreeCase {
  const char* name;
  std::string_view method;
  std::string_view remainder;
  Expect expect;
};

// Draining consumes the stream, so call this once per response. A stream error is not reported
// here; it shows as a body shorter than expected. An empty body gives an empty string.
std::string body_of(http::Response& r) {
  if (r.body.kind == http::Body::Kind::bytes) return r.body.bytes;
  if (r.body.kind == http::Body::Kind::stream) return testing::drain(*r.body.stream).bytes;
  return {};
}

void check(const StaticTree& tree, const TreeCase& c) {
  http::Response r = tree.handle(request_with({}, c.method), c.remainder);
  EXPECT_EQ(r.status, c.expect.status) << c.name;
  EXPECT_EQ(r.headers.empty() && r.body.kind == http::Body::Kind::empty, c.expect.bare) << c.name;
  // No answer may carry this field, not even a 405. The name is qualified from postern because
  // plain testing means the static_content namespace here.
  EXPECT_FALSE(postern::testing::field_value(r, "allow")) << c.name;
  EXPECT_EQ(body_of(r), c.expect.body) << c.name;
}

const Expect directory{404, "unable to render directory without index file"};
const Expect not_found{.status = 404, .body = "", .bare = true};
// The method is judged before the path: OPTIONS on "/.env" expects this rather than 400, and PUT
// on "/missing" expects it rather than 404.
const Expect method_refused{405, "Request did not meet this resource's requirements."};

TEST_F(Tree, Requests) {
  const StaticTree tree = StaticTree::create(web_);
  // Dot-dot is resolved on the segments, not by the file system: "/x/../a.txt" is served although
  // x does not exist, and at the top it removes nothing, so "/../../a.txt" is also a.txt. Decoding
  // comes first, so "%2e%2e" acts the same. A decoded slash is refused instead of splitting the
  // segment, even though a file literally named a%2Fb exists. A colon is refused only at the end
  // of a segment: "/x:y" is served, "/x:" is not.
  const TreeCase cases[] = {
      {"mount", "GET", "", directory},
      {"mount_slash", "GET", "/", directory},
      {"sub", "GET", "/sub", directory},
      {"sub_slash", "GET", "/sub/", directory},
      {"link_to_directory", "GET", "/sublink", directory},
      {"dot_dot_at_top", "GET", "/..", directory},
      {"file", "GET", "/a.txt", {200, "alpha"}},
      {"head_same_response", "HEAD", "/a.txt", {200, "alpha"}},
      {"trailing_slash", "GET", "/a.txt/", {200, "alpha"}},
      {"double_slash", "GET", "//a.txt", {200, "alpha"}},
      {"dot_dot_inside", "GET", "/x/../a.txt", {200, "alpha"}},
      {"dot_dot_clamped", "GET", "/../../a.txt", {200, "alpha"}},
      {"escaped_dot_dot", "GET", "/%2e%2e/a.txt", {200, "alpha"}},
      {"nested", "GET", "/sub/c.txt", {200, "charlie"}},
      {"through_directory_link", "GET", "/sublink/c.txt", {200, "charlie"}},
      {"escaped_percent", "GET", "/a%252Fb", {200, "percent"}},
      {"escaped_plus", "GET", "/a%2Bb", {200, "plus"}},
      {"plain_plus", "GET", "/a+b", {200, "plus"}},
      {"inner_colon", "GET", "/x:y", {200, "colon"}},
      {"link_out_of_tree", "GET", "/l", {200, "outside"}},
      {"hidden", "GET", "/.env", {400, "segment started with invalid character: ('.')"}},
      {"dot_segment", "GET", "/./a.txt", {400, "segment started with invalid character: ('.')"}},
      {"well_known", "GET", "/.well-known/x", {400, "segment started with invalid character: ('.')"}},
      {"escaped_slash", "GET", "/a%2Fb", {400, "segment contained invalid character ('/')"}},
      {"escaped_slash_lower", "GET", "/a%2fb", {400, "segment contained invalid character ('/')"}},
      {"star", "GET", "/*x", {400, "segment started with invalid character: ('*')"}},
      {"colon", "GET", "/x:", {400, "segment ended with invalid character: (':')"}},
      {"less_than", "GET", "/a%3C", {400, "segment ended with invalid character: ('<')"}},
      {"greater_than", "GET", "/a%3E", {400, "segment ended with invalid character: ('>')"}},
      {"invalid_utf8", "GET", "/%E8", {400, "path is not a valid UTF-8 string after percent-decoding"}},
      {"post", "POST", "/a.txt", method_refused},
      {"put_missing", "PUT", "/missing", method_refused},
      {"options_hidden", "OPTIONS", "/.env", method_refused},
      {"lower_case_get", "get", "/a.txt", method_refused},
      {"missing", "GET", "/missing", not_found},
      {"broken_link", "GET", "/broken", not_found},
      {"file_as_directory", "GET", "/a.txt/b", not_found},
  };
  for (const auto& c : cases) check(tree, c);
}

TEST(ResourceShortage, OnlyExhaustionIsTemporary) {
  struct Case {
    const char* name;
    runtime::Error error;
    bool shortage;
  };
  // The first three mean that descriptors, of the process or the system, or memory ran out. EAGAIN
  // does not count, and neither does an error that was not made from an errno value.
  const Case cases[] = {
      {"emfile", runtime::Error::from_errno(EMFILE), true},
      {"enfile", runtime::Error::from_errno(ENFILE), true},
      {"enomem", runtime::Error::from_errno(ENOMEM), true},
      {"enoent", runtime::Error::from_errno(ENOENT), false},
      {"eacces", runtime::Error::from_errno(EACCES), false},
      {"enotdir", runtime::Error::from_errno(ENOTDIR), false},
      {"eagain", runtime::Error::from_errno(EAGAIN), false},
      {"own_error", runtime::Error::own(runtime::ErrorKind::other, "x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_resource_shortage(c.error), c.shortage) << c.name;
}

TEST_F(Tree, ServedFileIsNamedAsRequested) {
  const StaticTree tree = StaticTree::create(web_);
  const http::Response r = tree.handle(request_with({}), "/l");
  ASSERT_TRUE(postern::testing::field_value(r, "content-disposition"));
  // The name comes from the request path, not from the link's target, which is outside.txt.
  EXPECT_EQ(*postern::testing::field_value(r, "content-disposition"), "attachment; filename=\"l\"");
  EXPECT_EQ(*postern::testing::field_value(r, "content-type"), "application/octet-stream");
  ASSERT_TRUE(postern::testing::field_value(r, "etag"));
}

TEST_F(Tree, ConditionsAndRangesApply) {
  const StaticTree tree = StaticTree::create(web_);
  // Both ends of a range are inclusive: 1-2 selects two of the five bytes of "alpha".
  const http::Response r = tree.handle(request_with({{"range", "bytes=1-2"}}), "/a.txt");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(*postern::testing::field_value(r, "content-range"), "bytes 1-2/5");
}

// One tree answers request after request: each Last-Modified and ETag is that of the file
// served now.
TEST_F(Tree, LastModifiedFollowsEachFile) {
  const StaticTree tree = StaticTree::create(web_);
  const auto set_time = [&](const char* relative, time_t seconds) {
    // The first entry is the access time, left as it is; the second is the modification time, with
    // zero nanoseconds so that the end of the ETag is predictable.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (web_ + relative).c_str(), times, 0), 0);
  };
  const auto last_modified = [&](std::string_view remainder) {
    const http::Response r = tree.handle(request_with({}), remainder);
    // Copied into a string because the response is destroyed on return.
    return std::string(postern::testing::field_value(r, "last-modified").value_or("<absent>"));
  };
  set_time("/a.txt", 1700000000);
  set_time("/sub/c.txt", 1600000000);
  const auto etag = [&](std::string_view remainder) {
    const http::Response r = tree.handle(request_with({}), remainder);
    return std::string(postern::testing::field_value(r, "etag").value_or("<absent>"));
  };
  EXPECT_EQ(last_modified("/a.txt"), "Tue, 14 Nov 2023 22:13:20 GMT");
  const std::string first_tag = etag("/a.txt");
  // 1700000000 is 6553f100 in hexadecimal, so the tag carries the modification time in seconds.
  EXPECT_TRUE(first_tag.ends_with(":6553f100:0\"")) << first_tag;
  EXPECT_EQ(last_modified("/sub/c.txt"), "Sun, 13 Sep 2020 12:26:40 GMT");
  // Asked again after the other file, to catch a value kept from the previous request.
  EXPECT_EQ(last_modified("/a.txt"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(etag("/a.txt"), first_tag);
  // One second more must change both fields: the tag's hexadecimal part goes from f100 to f101.
  set_time("/a.txt", 1700000001);
  EXPECT_EQ(last_modified("/a.txt"), "Tue, 14 Nov 2023 22:13:21 GMT");
  EXPECT_TRUE(etag("/a.txt").ends_with(":6553f101:0\""));
}

// The base is resolved once, when the tree is made: a relative one goes on naming the same
// directory after the working directory changed to one with another web/a.txt.
TEST_F(Tree, RelativeBaseIsResolvedWhenTheTreeIsMade) {
  const std::string previous = std::filesystem::current_path();
  // Must come before create, since "web" is looked up from the working directory.
  ASSERT_EQ(::chdir(root_.path().c_str()), 0);
  const StaticTree tree = StaticTree::create("web");
  root_.dir("elsewhere");
  root_.dir("elsewhere/web");
  root_.file("elsewhere/web/a.txt", "other");
  ASSERT_EQ(::chdir((root_.path() + "/elsewhere").c_str()), 0);
  // Looked up from the current directory, web/a.txt would now give "other".
  check(tree, {"file_of_the_first_base", "GET", "/a.txt", {200, "alpha"}});
  ASSERT_EQ(::chdir(previous.c_str()), 0);
}

// The working directory holds top.txt and web/a.txt: a tree whose base did not resolve must
// serve neither, also once the base directory exists.
TEST_F(Tree, UnresolvableBaseServesNothing) {
  // Creation still yields a usable tree when the base is missing; the failure shows only in the
  // answers.
  const StaticTree tree = StaticTree::create(root_.path() + "/no-such-dir");
  root_.dir("no-such-dir");  // created later: changes nothing for this tree
  root_.file("no-such-dir/top.txt", "late");
  const std::string previous = std::filesystem::current_path();
  ASSERT_EQ(::chdir(root_.path().c_str()), 0);
  // Even the mount itself gets the bare 404, not the text about a missing index file, as there is
  // no directory to speak of.
  const TreeCase cases[] = {
      {"file_of_working_directory", "GET", "/top.txt", not_found},
      {"head_of_working_directory_file", "HEAD", "/top.txt", not_found},
      {"dot_dot_file", "GET", "/../top.txt", not_found},
      {"nested_file", "GET", "/web/a.txt", not_found},
      {"directory_of_working_directory", "GET", "/web", not_found},
      {"mount", "GET", "", not_found},
      {"mount_slash", "GET", "/", not_found},
      {"missing", "GET", "/nothing", not_found},
      // The request's own rules still hold.
      {"post", "POST", "/top.txt", method_refused},
      {"hidden", "GET", "/.env", {400, "segment started with invalid character: ('.')"}},
  };
  for (const auto& c : cases) check(tree, c);
  ASSERT_EQ(::chdir(previous.c_str()), 0);
}

}  // namespace
}  // namespace postern::static_content
