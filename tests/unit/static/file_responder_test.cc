/*
 * Exercises the way from a file on disk to an HTTP response. open_file or prepare_file yields a
 * PreparedFile holding the descriptor, the metadata and what the name implies; respond consumes it
 * together with a request, and drain pulls the body stream to its end. Errors from opening go to
 * failure_response instead. Table rows prepare the file anew because respond takes it by move. The
 * ReferenceFile fixture overwrites inode, size and time so that entity tags and dates are
 * constants, and the closing tests read files that shrink, grow or can't be read at all.
 */
#include "static/file_responder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "static/file_chunk_reader.h"
#include "static/validators.h"
#include "test_support.h"
#include "tests/support/response_fields.h"

namespace postern::static_content {
namespace {

using namespace std::string_literals;
using testing::drain;
using testing::pattern;
using testing::request_with;
using testing::TempDir;

// The marker lets a table hold the expected header as a plain string and still tells a missing
// header from one with an empty value.
std::string header_or_absent(const http::Response& r, std::string_view name) {
  const auto v = postern::testing::field_value(r, name);
  return v ? std::string(*v) : "<absent>";
}

// The response a responder with no validators remembered gives: each call forms them anew.
http::Response respond_fresh(PreparedFile&& file, const http::Request& request) {
  ValidatorsMemo validators;
  return FileResponder::respond(std::move(file), request, validators);
}

// Opening apart from prepare_file lets a test pair the descriptor of one file with a path that
// names another, which need not exist.
runtime::Fd open_read(const std::string& path) { return runtime::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// Trailing slashes and a trailing "." are skipped, so "a/b/." still names b. A path that ends in
// ".." has no name, even with a component before it, and neither does a path made only of slashes
// or dots.
TEST(FinalComponent, Paths) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name;
  };
  // clang-format off
  const Case cases[] = {
      {"./web/index.html", "index.html"}, {"a/b/", "b"}, {"a/b/.", "b"}, {"a//b//", "b"}, {"name", "name"},
      {"a/..", std::nullopt},             {"..", std::nullopt}, {"/", std::nullopt}, {"", std::nullopt},
      {".", std::nullopt},                {"./", std::nullopt}, {"a/.hidden", ".hidden"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(FileResponder::final_component(c.path), c.name) << c.path;
}

// Content type and Content-Disposition, derived from the name under which a file was opened.
TEST(PrepareFile, NamesToHeaders) {
  // path is never opened here. It only supplies the name from which both headers are derived.
  struct Case {
    const char* name;
    std::string path;
    std::string content_type;
    std::string disposition;
  };
  // clang-format off
  const Case cases[] = {
      {"html", "web/index.html", "text/html; charset=utf-8", "inline; filename=\"index.html\""},
      {"case_ignored_in_lookup_kept_in_name", "REPORT.PDF", "application/pdf", "attachment; filename=\"REPORT.PDF\""},
      {"no_dot", "Makefile", "application/octet-stream", "attachment; filename=\"Makefile\""},
      {"unknown_extension", "notes.qqq", "application/octet-stream", "attachment; filename=\"notes.qqq\""},
      {"trailing_dot", "archive.", "application/octet-stream", "attachment; filename=\"archive.\""},
      {"hidden_name_has_no_extension", ".txt", "application/octet-stream", "attachment; filename=\".txt\""},
      {"last_extension_counts", "data.tar.gz", "application/gzip", "attachment; filename=\"data.tar.gz\""},
      {"js_without_charset", "page.js", "text/javascript", "inline; filename=\"page.js\""},
      {"mjs_with_charset", "module.mjs", "application/javascript; charset=utf-8", "inline; filename=\"module.mjs\""},
      {"font", "font.woff2", "font/woff2", "attachment; filename=\"font.woff2\""},
      {"lower_cased_type", "x.docm", "application/vnd.ms-word.document.macroenabled.12",
       "attachment; filename=\"x.docm\""},
      {"non_ascii_name", "r\xC3\xA9sum\xC3\xA9.txt", "text/plain; charset=utf-8",
       "inline; filename=\"r\xC3\xA9sum\xC3\xA9.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt"},
      {"quote_in_name", "a\"b.txt", "text/plain; charset=utf-8", "inline; filename=\"a\\\"b.txt\""},
      {"line_feed_in_name", "a\nb.txt", "text/plain; charset=utf-8", "inline; filename=\"a%0Ab.txt\""},
      {"invalid_utf8_in_name", "a\xFF.txt", "text/plain; charset=utf-8",
       "inline; filename=\"a\xEF\xBF\xBD.txt\"; filename*=UTF-8''a%EF%BF%BD.txt"},
  };
  // clang-format on
  TempDir dir;
  const std::string file = dir.file("f", "hello");
  for (const auto& c : cases) {
    // Each row reopens the same small file, since the descriptor moves into the response. The
    // contents play no part in the content type: the same five bytes are served as HTML, PDF or a
    // font.
    auto prepared = FileResponder::prepare_file(open_read(file), c.path);
    ASSERT_TRUE(prepared) << c.name;
    const http::Response r = respond_fresh(std::move(*prepared), request_with({}));
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(header_or_absent(r, "content-type"), c.content_type) << c.name;
    EXPECT_EQ(header_or_absent(r, "content-disposition"), c.disposition) << c.name;
  }
}

// A value too long for the responder's stack buffer is written out whole all the same.
TEST(PrepareFile, LongNonAsciiName) {
  TempDir dir;
  const std::string file = dir.file("f", "hello");
  std::string name, encoded;
  // Each round adds two bytes to the quoted name and six to the encoded one. After 60 rounds the
  // whole value is 6 + 12 + 124 + 1 + 19 + 364 = 526 bytes.
  for (int i = 0; i < 60; ++i) {
    name += "\xC3\xA9";
    encoded += "%C3%A9";
  }
  // The directory part must not show up in the header; only the component after the last slash
  // does.
  auto prepared = FileResponder::prepare_file(open_read(file), dir.path() + "/" + name + ".txt");
  ASSERT_TRUE(prepared);
  const http::Response r = respond_fresh(std::move(*prepared), request_with({}));
  EXPECT_EQ(header_or_absent(r, "content-disposition"),
            "inline; filename=\"" + name + ".txt\"; filename*=UTF-8''" + encoded + ".txt");
}

// A plain name too long for the responder's stack buffer is written out whole as well.
TEST(PrepareFile, LongPlainName) {
  TempDir dir;
  const std::string file = dir.file("f", "hello");
  // The name has 304 bytes, more than the 255 that Linux file systems commonly allow for one
  // component, which works because the path is only parsed. The header value comes to 6 + 12 + 304
  // + 1 = 323 bytes.
  const std::string name = std::string(300, 'n') + ".txt";
  auto prepared = FileResponder::prepare_file(open_read(file), name);
  ASSERT_TRUE(prepared);
  const http::Response r = respond_fresh(std::move(*prepared), request_with({}));
  EXPECT_EQ(header_or_absent(r, "content-disposition"), "inline; filename=\"" + name + "\"");
}

TEST(PrepareFile, Metadata) {
  TempDir dir;
  const std::string file = dir.file("m.bin", pattern(4321));
  // The first entry is the access time, which UTIME_OMIT leaves as it is; the second sets the
  // modification time down to the nanosecond, so the test would notice if the fraction were lost.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st;
  // A separate stat gives the inode to compare with, since its number can't be chosen by the test.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto prepared = FileResponder::prepare_file(open_read(file), file);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->inode, st.st_ino);
  EXPECT_EQ(prepared->size, 4321u);
  ASSERT_TRUE(prepared->modified);
  EXPECT_EQ(prepared->modified->seconds, 1700000000);
  EXPECT_EQ(prepared->modified->nanoseconds, 123456789u);
  // A name of ASCII characters alone needs no filename* parameter, so there is no extended form to
  // carry.
  EXPECT_FALSE(prepared->extended_filename);
  EXPECT_FALSE(prepared->is_directory);
}

// A control byte such as 0x01 only gets a backslash in front of it and remains in the value, which
// then can't be sent as a header. A line feed is different: it becomes %0A, and the response stays
// a 200.
TEST(Respond, UnsendableNameIsA500WithoutFileHeaders) {
  TempDir dir;
  const std::string file = dir.file("f", "x");
  // The first name uses the octal escape because \x01b would be read as the single byte 0x1B.
  for (const std::string& path : {"a\001b.txt"s, "a\x7F.txt"s, "a\x1F.txt"s}) {
    auto prepared = FileResponder::prepare_file(open_read(file), path);
    // Preparation still succeeds for such names; the problem surfaces only when the response is
    // built.
    ASSERT_TRUE(prepared);
    const http::Response r = respond_fresh(std::move(*prepared), request_with({}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.bytes, "failed to parse header value");
    // The one header is the content type of the error text, so neither validators nor a
    // disposition of the file get out with the 500.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(header_or_absent(r, "content-type"), "text/plain; charset=utf-8");
  }
}

TEST(OpenFile, Failures) {
  TempDir dir;
  // A regular file that the second row uses as if it were a directory, which makes the system
  // report ENOTDIR.
  dir.file("plain", "x");
  // The expected bodies spell out the system's text and error number. The NUL and missing-name
  // rows carry no number, as those errors don't come from a system call. The s suffix on the NUL
  // row keeps the bytes after the zero.
  struct Case {
    const char* name;
    std::string path;
    uint16_t status;
    std::string body;
  };
  // clang-format off
  const Case cases[] = {
      {"missing", dir.path() + "/missing", 404, "No such file or directory (os error 2)"},
      {"component_not_a_directory", dir.path() + "/plain/index.html", 500, "Not a directory (os error 20)"},
      {"nul_byte", dir.path() + "/a\0b"s, 500, "file name contained an unexpected NUL byte"},
      {"no_final_component", dir.path() + "/..", 500, "Provided path has no filename"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto prepared = FileResponder::open_file(c.path);
    // Must stop the test here, because the next line reads the error, which exists only when
    // opening failed.
    ASSERT_FALSE(prepared) << c.name;
    const http::Response r = FileResponder::failure_response(prepared.error());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.bytes, c.body) << c.name;
    EXPECT_EQ(header_or_absent(r, "content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.headers.size(), 1u) << c.name;
  }
}

// Only ENOENT gives 404 and only EPERM and EACCES give 403 among the numbers tried. ENOTDIR,
// ENAMETOOLONG and ELOOP stay 500, although they too mean that the path leads to no file. Errors
// made without a number are judged by their kind, with the same three outcomes.
TEST(FailureResponse, StatusByNumberOrKind) {
  struct Case {
    const char* name;
    runtime::Error error;
    uint16_t status;
  };
  // clang-format off
  const Case cases[] = {
      {"enoent", runtime::Error::from_errno(ENOENT), 404},
      {"eperm", runtime::Error::from_errno(EPERM), 403},
      {"eacces", runtime::Error::from_errno(EACCES), 403},
      {"enotdir", runtime::Error::from_errno(ENOTDIR), 500},
      {"enametoolong", runtime::Error::from_errno(ENAMETOOLONG), 500},
      {"eloop", runtime::Error::from_errno(ELOOP), 500},
      {"eio", runtime::Error::from_errno(EIO), 500},
      {"kind_not_found", runtime::Error::own(runtime::ErrorKind::not_found, "gone"), 404},
      {"kind_permission_denied", runtime::Error::own(runtime::ErrorKind::permission_denied, "no"), 403},
      {"kind_invalid_input", runtime::Error::own(runtime::ErrorKind::invalid_input, "bad"), 500},
  };
  // clang-format on
  for (const auto& c : cases) {
    const http::Response r = FileResponder::failure_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.bytes, c.error.display()) << c.name;
  }
  EXPECT_EQ(FileResponder::failure_response(runtime::Error::from_errno(EACCES)).body.bytes,
            "Permission denied (os error 13)");
}

// Opening a directory read-only succeeds on Linux, and it is read that fails with EISDIR. The
// response therefore already exists, stream included, when the error appears, and it can reach the
// consumer only through the stream.
TEST(OpenFile, DirectoryOpensAndFailsOnFirstRead) {
  TempDir dir;
  dir.dir("d");
  auto prepared = FileResponder::open_file(dir.path() + "/d");
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->is_directory);
  // The size must not be zero here, since an empty file is answered without a stream and no read
  // would take place.
  prepared->size = 10;  // file systems report various sizes for directories
  http::Response r = respond_fresh(std::move(*prepared), request_with({}));
  ASSERT_EQ(r.body.kind, http::Body::Kind::stream);
  const auto drained = drain(*r.body.stream);
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->number(), EISDIR);
}

// A 1,000-byte file with inode 1234567, modified at 1,700,000,000.5 s.
class ReferenceFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("ref.bin", content_); }
  PreparedFile prepare(uint64_t size = 1000) {
    auto prepared = FileResponder::prepare_file(open_read(path_), path_);
    // An EXPECT, because ASSERT macros expand to a bare return and so can't be used in a function
    // that returns a value.
    EXPECT_TRUE(prepared);
    prepared->inode = 1234567;
    prepared->size = size;
    prepared->modified = FileTime{1700000000, 500000000};
    // Hands over the descriptor too, so a test that needs several responses calls prepare once for
    // each.
    return std::move(*prepared);
  }
  TempDir dir_;
  std::string content_ = pattern(1000);
  std::string path_;
};

// Inode, size, seconds and nanoseconds in lower-case hexadecimal, joined by colons: 1234567 is
// 12d687, 1000 is 3e8, 1700000000 is 6553f100 and 500000000 is 1dcd6500. Changing a value in
// prepare() means changing this string and its copies in the tables below.
constexpr std::string_view reference_etag = "\"12d687:3e8:6553f100:1dcd6500\"";
// The same time as a header date, which has no room for the half second.
constexpr std::string_view reference_date = "Tue, 14 Nov 2023 22:13:20 GMT";

TEST_F(ReferenceFile, PlainGetCarriesValidatorsAndWholeBody) {
  http::Response r = respond_fresh(prepare(), request_with({}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header_or_absent(r, "etag"), reference_etag);
  EXPECT_EQ(header_or_absent(r, "last-modified"), reference_date);
  EXPECT_EQ(header_or_absent(r, "accept-ranges"), "bytes");
  EXPECT_EQ(header_or_absent(r, "content-range"), "<absent>");
  ASSERT_EQ(r.body.kind, http::Body::Kind::stream);
  EXPECT_EQ(r.body.length(), 1000u);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print a thousand bytes twice.
  EXPECT_TRUE(drain(*r.body.stream).bytes == content_);
}

// fields is a list and not a map, because some rows send the same header on two lines.
struct ConditionalCase {
  const char* name;
  std::vector<http::HeaderField> fields;
  uint16_t status;
};

// If-Match and If-Unmodified-Since are settled first and give 412; only then can If-None-Match or
// If-Modified-Since give 304. If-None-Match accepts a weak tag, If-Match doesn't. An If-None-Match
// that is empty or unusable still switches If-Modified-Since off, whereas an unusable If-Match
// counts as absent. Dates compare in whole seconds: the file's time ends in .5, yet the date
// without the fraction gives 304 for If-Modified-Since and 200 for If-Unmodified-Since. Malformed
// dates, such as one with the wrong weekday, are ignored.
TEST_F(ReferenceFile, ConditionalRequests) {
  // clang-format off
  const ConditionalCase cases[] = {
      {"inm_same_tag", {{"if-none-match", "\"12d687:3e8:6553f100:1dcd6500\""}}, 304},
      {"inm_weak_same_tag", {{"if-none-match", "W/\"12d687:3e8:6553f100:1dcd6500\""}}, 304},
      {"inm_any", {{"if-none-match", "*"}}, 304},
      {"inm_match_in_second_line", {{"if-none-match", "\"x\""}, {"if-none-match", "\"12d687:3e8:6553f100:1dcd6500\""}},
       304},
      {"inm_other_tag_beats_later_ims",
       {{"if-none-match", "\"other\""}, {"if-modified-since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 200},
      {"inm_unusable_still_suppresses_ims",
       {{"if-none-match", "\"\xE9\""}, {"if-modified-since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 200},
      {"inm_empty_suppresses_ims", {{"if-none-match", ""}, {"if-modified-since", "Tue, 14 Nov 2023 22:13:20 GMT"}},
       200},
      {"ims_same_second", {{"if-modified-since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304},
      {"ims_later", {{"if-modified-since", "Tue, 14 Nov 2023 22:13:21 GMT"}}, 304},
      {"ims_one_second_earlier", {{"if-modified-since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"ims_wrong_weekday", {{"if-modified-since", "Wed, 14 Nov 2023 22:13:20 GMT"}}, 200},
      {"ims_hour_24", {{"if-modified-since", "Tue, 14 Nov 2023 24:00:00 GMT"}}, 200},
      {"ims_1969", {{"if-modified-since", "Wed, 31 Dec 1969 23:59:59 GMT"}}, 200},
      {"ims_rfc850", {{"if-modified-since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"ims_asctime", {{"if-modified-since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"im_strong_match", {{"if-match", "\"12d687:3e8:6553f100:1dcd6500\""}}, 200},
      {"im_match_in_list", {{"if-match", "\"a\", \"12d687:3e8:6553f100:1dcd6500\""}}, 200},
      {"im_weak_same_tag", {{"if-match", "W/\"12d687:3e8:6553f100:1dcd6500\""}}, 412},
      {"im_any", {{"if-match", "*"}}, 200},
      {"im_empty", {{"if-match", ""}}, 412},
      {"im_no_entity_tag", {{"if-match", "12d687:3e8:6553f100:1dcd6500"}}, 412},
      {"im_unusable_counts_as_absent", {{"if-match", "\"\xE9\""}}, 200},
      {"ius_one_second_earlier", {{"if-unmodified-since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412},
      {"ius_same_second", {{"if-unmodified-since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 200},
      {"ius_fails_after_im_matched",
       {{"if-match", "\"12d687:3e8:6553f100:1dcd6500\""}, {"if-unmodified-since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       412},
      {"ius_not_read_after_im_failed", {{"if-match", "\"x\""}, {"if-unmodified-since", "garbage"}}, 412},
      {"precondition_beats_not_modified",
       {{"if-none-match", "\"12d687:3e8:6553f100:1dcd6500\""},
        {"if-unmodified-since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       412},
  };
  // clang-format on
  for (const auto& c : cases) {
    http::Request request;
    request.method = "GET";
    request.fields = c.fields;
    http::Response r = respond_fresh(prepare(), request);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Every outcome repeats the validators.
    EXPECT_EQ(header_or_absent(r, "etag"), reference_etag) << c.name;
    EXPECT_EQ(header_or_absent(r, "last-modified"), reference_date) << c.name;
    // The content type stays on 304 and 412 as well, although neither has a body.
    EXPECT_EQ(header_or_absent(r, "content-type"), "application/octet-stream") << c.name;
    // A 304 has body kind none while a 412 has kind empty. The two are distinct values, so code
    // that handles bodies must not treat a 304 as merely a body of length zero.
    switch (c.status) {
      case 304: EXPECT_EQ(r.body.kind, http::Body::Kind::none) << c.name; break;
      case 412: EXPECT_EQ(r.body.kind, http::Body::Kind::empty) << c.name; break;
      default: EXPECT_EQ(r.body.length(), 1000u) << c.name; break;
    }
  }
}

// offset and length say which slice of content_ the body must equal. They are given apart from
// content_range because a whole-file answer may or may not carry that header.
struct RangeCase {
  const char* name;
  std::vector<http::HeaderField> fields;
  uint16_t status;
  std::string content_range;  // "<absent>" when none
  uint64_t offset;
  uint64_t length;  // body bytes; 0 for answers without a body
  // The default lets rows leave this out; only those that expect identity set it.
  std::string content_encoding = "<absent>";
};

// If-Range is weighed before Range is parsed: when it fails, the Range header is dropped entirely,
// so even bytes=x gives a plain 200. Otherwise an unreadable value gives 400 and a refused one
// 416, both ahead of 412. A 304 or 412 keeps the Content-Range already worked out. Of several
// ranges only the first satisfiable one is served, so 2000-3000,0-10 yields 11 bytes from offset
// 0. A range that covers the file gives 200 but still has Content-Range, while an empty list gives
// 200 without it.
TEST_F(ReferenceFile, Ranges) {
  // clang-format off
  const RangeCase cases[] = {
      {"first_hundred", {{"range", "bytes=0-99"}}, 206, "bytes 0-99/1000", 0, 100},
      {"suffix", {{"range", "bytes=-100"}}, 206, "bytes 900-999/1000", 900, 100},
      {"open_end", {{"range", "bytes=900-"}}, 206, "bytes 900-999/1000", 900, 100},
      {"end_clamped", {{"range", "bytes=990-2000"}}, 206, "bytes 990-999/1000", 990, 10},
      {"whole_open", {{"range", "bytes=0-"}}, 200, "bytes 0-999/1000", 0, 1000},
      {"whole_closed", {{"range", "bytes=0-999"}}, 200, "bytes 0-999/1000", 0, 1000},
      {"only_first_range", {{"range", "bytes=500-600,0-10"}}, 206, "bytes 500-600/1000", 500, 101},
      {"unsatisfiable_first_dropped", {{"range", "bytes=2000-3000,0-10"}}, 206, "bytes 0-10/1000", 0, 11},
      {"blanks", {{"range", "bytes= 0 - 5 , "}}, 206, "bytes 0-5/1000", 0, 6},
      {"start_at_size", {{"range", "bytes=1000-"}}, 416, "bytes */1000", 0, 0},
      {"zero_suffix", {{"range", "bytes=-0"}}, 416, "bytes */1000", 0, 0},
      {"end_before_start", {{"range", "bytes=5-4"}}, 416, "bytes */1000", 0, 0},
      {"no_dash", {{"range", "bytes=5"}}, 416, "bytes */1000", 0, 0},
      {"letter", {{"range", "bytes=x-5"}}, 416, "bytes */1000", 0, 0},
      {"plus", {{"range", "bytes=+5-6"}}, 416, "bytes */1000", 0, 0},
      {"capital_unit", {{"range", "Bytes=0-5"}}, 416, "bytes */1000", 0, 0},
      {"other_unit", {{"range", "items=0-5"}}, 416, "bytes */1000", 0, 0},
      {"too_large", {{"range", "bytes=0-99999999999999999999"}}, 416, "bytes */1000", 0, 0},
      {"blank_before_equals", {{"range", "bytes = 0-5"}}, 416, "bytes */1000", 0, 0},
      {"non_visible_byte", {{"range", "bytes=0-5\xE9"}}, 400, "<absent>", 0, 0},
      {"empty_value_is_whole_file", {{"range", ""}}, 200, "<absent>", 0, 1000},
      {"only_commas_is_whole_file", {{"range", "bytes=,, "}}, 200, "<absent>", 0, 1000},
      {"accept_encoding_gives_identity", {{"range", "bytes=0-99"}, {"accept-encoding", "gzip"}}, 206,
       "bytes 0-99/1000", 0, 100, "identity"},
      {"empty_accept_encoding_counts", {{"range", "bytes=0-99"}, {"accept-encoding", ""}}, 206, "bytes 0-99/1000", 0,
       100, "identity"},
      {"no_identity_without_range", {{"accept-encoding", "gzip"}}, 200, "<absent>", 0, 1000},
      {"no_identity_on_416", {{"range", "bytes=1000-"}, {"accept-encoding", "gzip"}}, 416, "bytes */1000", 0, 0},
      {"if_range_same_tag", {{"range", "bytes=0-99"}, {"if-range", "\"12d687:3e8:6553f100:1dcd6500\""}}, 206,
       "bytes 0-99/1000", 0, 100},
      {"if_range_same_date", {{"range", "bytes=0-99"}, {"if-range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 206,
       "bytes 0-99/1000", 0, 100},
      {"if_range_other_tag_sends_whole_file", {{"range", "bytes=0-99"}, {"if-range", "\"other\""}}, 200, "<absent>",
       0, 1000},
      {"if_range_weak_tag_sends_whole_file",
       {{"range", "bytes=0-99"}, {"if-range", "W/\"12d687:3e8:6553f100:1dcd6500\""}}, 200, "<absent>", 0, 1000},
      {"if_range_other_date_sends_whole_file", {{"range", "bytes=0-99"}, {"if-range", "Tue, 14 Nov 2023 22:13:21 GMT"}},
       200, "<absent>", 0, 1000},
      {"if_range_garbage_sends_whole_file", {{"range", "bytes=0-99"}, {"if-range", "soon"}}, 200, "<absent>", 0, 1000},
      {"if_range_failing_drops_invalid_range", {{"range", "bytes=x"}, {"if-range", "\"other\""}}, 200, "<absent>", 0,
       1000},
      {"if_range_failing_drops_identity",
       {{"range", "bytes=0-99"}, {"if-range", "\"other\""}, {"accept-encoding", "gzip"}}, 200, "<absent>", 0, 1000},
      {"if_range_alone_changes_nothing", {{"if-range", "\"other\""}}, 200, "<absent>", 0, 1000},
      {"later_range_lines_ignored", {{"range", "bytes=0-9"}, {"range", "bytes=x"}}, 206, "bytes 0-9/1000", 0, 10},
      {"304_keeps_content_range",
       {{"range", "bytes=0-99"}, {"if-none-match", "\"12d687:3e8:6553f100:1dcd6500\""}}, 304, "bytes 0-99/1000", 0, 0},
      {"412_keeps_content_range", {{"range", "bytes=0-99"}, {"if-match", "\"x\""}}, 412, "bytes 0-99/1000", 0, 0},
      {"416_beats_412", {{"range", "bytes=x"}, {"if-match", "\"x\""}}, 416, "bytes */1000", 0, 0},
      {"400_beats_412", {{"range", "\x01"}, {"if-match", "\"x\""}}, 400, "<absent>", 0, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    http::Request request;
    request.method = "GET";
    request.fields = c.fields;
    http::Response r = respond_fresh(prepare(), request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(header_or_absent(r, "content-range"), c.content_range) << c.name;
    // identity appears only when a range is served and the request has an Accept-Encoding line,
    // even an empty one. A 416, or a Range dropped through If-Range, goes without it.
    EXPECT_EQ(header_or_absent(r, "content-encoding"), c.content_encoding) << c.name;
    // The tag is expected on errors too, including 400 and 416, unlike the 500 for a name that
    // can't be sent.
    EXPECT_EQ(header_or_absent(r, "etag"), reference_etag) << c.name;
    EXPECT_EQ(header_or_absent(r, "accept-ranges"), "bytes") << c.name;
    // Rows of length 0 cover several statuses whose body kinds differ, so the check only rules out
    // a stream. The continue keeps the code below from dereferencing a stream that isn't there.
    if (c.length == 0) {
      EXPECT_NE(r.body.kind, http::Body::Kind::stream) << c.name;
      continue;
    }
    ASSERT_EQ(r.body.kind, http::Body::Kind::stream) << c.name;
    EXPECT_EQ(r.body.length(), c.length) << c.name;
    // For bytes=500-600 this compares with the 101 bytes from offset 500, which proves that the
    // reader starts at the right place and not just that the length is right.
    EXPECT_TRUE(drain(*r.body.stream).bytes == content_.substr(c.offset, c.length)) << c.name;
  }
}

// A time before 1970 yields neither validator, so a date condition is ignored and any If-Match tag
// fails. 253402300800 is the first second of the year 10000: the tag can still hold it, as
// 3afff44180, but a four-digit year can't, so Last-Modified is left out. The dates are picked so
// that a comparison would show: 2023 is later than the file's 1969 and would give 304, and 1970 is
// earlier than the year 10000 and would give 412.
TEST_F(ReferenceFile, ModificationTimesValidatorsCannotExpress) {
  struct Case {
    const char* name;
    FileTime modified;
    std::vector<http::HeaderField> fields;
    uint16_t status;
    std::string etag;
    std::string last_modified;
  };
  // clang-format off
  const Case cases[] = {
      {"before_1970_ims_ignored", {-1, 0}, {{"if-modified-since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 200, "<absent>",
       "<absent>"},
      {"before_1970_if_match_fails", {-1, 0}, {{"if-match", "\"x\""}}, 412, "<absent>", "<absent>"},
      {"after_9999_keeps_etag", {253402300800, 0}, {{"if-none-match", "\"1:3e8:3afff44180:0\""}}, 304,
       "\"1:3e8:3afff44180:0\"", "<absent>"},
      {"after_9999_ius_ignored", {253402300800, 0}, {{"if-unmodified-since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200,
       "\"1:3e8:3afff44180:0\"", "<absent>"},
  };
  // clang-format on
  for (const auto& c : cases) {
    PreparedFile file = prepare();
    // Replaces the fixture's inode so that the expected tags start with 1; the size remains 1000,
    // or 3e8.
    file.inode = 1;
    file.modified = c.modified;
    http::Request request;
    request.fields = c.fields;
    const http::Response r = respond_fresh(std::move(file), request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(header_or_absent(r, "etag"), c.etag) << c.name;
    EXPECT_EQ(header_or_absent(r, "last-modified"), c.last_modified) << c.name;
  }
}

// No byte of an empty file can be selected, so even bytes=0- is refused, with a Content-Range that
// states the size 0. Without a Range header the answer is an ordinary 200.
TEST(EmptyFile, AnswersWithoutAStream) {
  TempDir dir;
  const std::string file = dir.file("empty.txt", "");
  struct Case {
    const char* name;
    std::vector<http::HeaderField> fields;
    uint16_t status;
    std::string content_range;
  };
  // clang-format off
  const Case cases[] = {
      {"plain", {}, 200, "<absent>"},
      {"open_range", {{"range", "bytes=0-"}}, 416, "bytes */0"},
      {"suffix_range", {{"range", "bytes=-5"}}, 416, "bytes */0"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto prepared = FileResponder::open_file(file);
    ASSERT_TRUE(prepared);
    http::Request request;
    request.fields = c.fields;
    const http::Response r = respond_fresh(std::move(*prepared), request);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The same body kind is expected for 200 and 416, so no descriptor has to be read for either.
    EXPECT_EQ(r.body.kind, http::Body::Kind::empty) << c.name;
    EXPECT_EQ(header_or_absent(r, "content-range"), c.content_range) << c.name;
  }
}

TEST(FileChunkReader, ChunksOfAtMostTheLargestChunk) {
  constexpr size_t most = FileChunkReader::max_chunk;
  TempDir dir;
  // Three full chunks and a shorter rest, so that both the largest chunk and the final partial one
  // are covered whatever max_chunk is, as long as it exceeds 3392.
  const std::string content = pattern(3 * most + 3392);
  const std::string file = dir.file("big.bin", content);
  auto prepared = FileResponder::open_file(file);
  ASSERT_TRUE(prepared);
  http::Response r = respond_fresh(std::move(*prepared), request_with({}));
  ASSERT_EQ(r.body.kind, http::Body::Kind::stream);
  const auto drained = drain(*r.body.stream);
  // The message is evaluated only if the check fails, which is exactly when error holds a value to
  // dereference.
  EXPECT_FALSE(drained.error) << drained.error->display();
  EXPECT_EQ(drained.chunk_sizes, (std::vector<size_t>{most, most, most, 3392}));
  EXPECT_TRUE(drained.bytes == content);
}

TEST(FileChunkReader, FileTruncatedAfterPreparationEndsWithUnexpectedEof) {
  TempDir dir;
  constexpr size_t most = FileChunkReader::max_chunk;
  const std::string content = pattern(3 * most);
  const std::string file = dir.file("shrinks.bin", content);
  auto prepared = FileResponder::open_file(file);
  ASSERT_TRUE(prepared);
  // Has to come after open_file, which recorded the full size, and before drain, which does the
  // reading. The cut falls 4464 bytes into the second chunk.
  ASSERT_EQ(::truncate(file.c_str(), most + 4464), 0);
  http::Response r = respond_fresh(std::move(*prepared), request_with({}));
  // The length announced is still the one from preparation. Since it can't be met any more, the
  // stream must end in an error and not as if it were complete.
  ASSERT_EQ(r.body.length(), 3 * most);
  const auto drained = drain(*r.body.stream);
  // Bytes that are still there get delivered first; the error follows only when a read finds
  // nothing more.
  EXPECT_EQ(drained.chunk_sizes, (std::vector<size_t>{most, 4464}));
  EXPECT_TRUE(drained.bytes == content.substr(0, most + 4464));
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->kind(), runtime::ErrorKind::unexpected_eof);
}

TEST(FileChunkReader, AFailedReadEndsWithTheSystemError) {
  TempDir dir;
  // Reading a directory fails with EISDIR, which must come back with its number.
  FileChunkReader reader(open_read(dir.path()), 0, 10);
  const auto drained = drain(reader);
  // The very first read fails, so no chunk may come before the error.
  EXPECT_TRUE(drained.chunk_sizes.empty());
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->number(), EISDIR);
}

TEST(FileChunkReader, GrownFileIsCutAtPreparedSize) {
  TempDir dir;
  const std::string file = dir.file("grows.bin", pattern(100));
  // Records a size of 100, which limits the stream from here on. The later write of 5000 bytes to
  // the same path must not lengthen the body beyond what its length promised.
  auto prepared = FileResponder::open_file(file);
  ASSERT_TRUE(prepared);
  dir.file("grows.bin", pattern(5000));
  http::Response r = respond_fresh(std::move(*prepared), request_with({}));
  EXPECT_EQ(drain(*r.body.stream).bytes.size(), 100u);
}

// A reader takes a descriptor, a start and a length. With length 0 it ends at once, without error
// or chunk, and the start of 1 inside the three-byte file makes no difference. The zero count of
// pool threads shows that no work was handed off merely to find out that nothing had to be read.
TEST(FileChunkReader, EmptySelectionStartsNoTask) {
  TempDir dir;
  const std::string file = dir.file("x", "abc");
  FileChunkReader reader(open_read(file), 1, 0);
  const auto drained = drain(reader);
  EXPECT_FALSE(drained.error);
  EXPECT_TRUE(drained.chunk_sizes.empty());
  EXPECT_EQ(drained.pool_threads, 0u);
}

}  // namespace
}  // namespace postern::static_content
