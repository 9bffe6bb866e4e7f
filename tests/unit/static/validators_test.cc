/*
 * Checks how a file's inode, size and modification time become an entity tag and a Last-Modified
 * date, and how conditional request fields are parsed and compared with them. Most tests walk a
 * table of cases and put the case name or input in the failure message. The computing tests come
 * first, then a memo that is compared with the direct computation, then the parsers for tags, tag
 * lists and dates. The If-Range test joins both halves, since it feeds computed validators and a
 * clock value to the comparison.
 */
#include "static/validators.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/http_date.h"
#include "test_support.h"

namespace postern::static_content {
namespace {

using testing::request_with;

// The tag is four lower-case hex numbers without leading zeros, in the order inode, size, seconds,
// nanoseconds: 1234567, 1000, 1700000000 and 500000000 give 12d687:3e8:6553f100:1dcd6500. The
// quotes are part of the expected value.
TEST(ComputeValidators, Formats) {
  struct Case {
    const char* name;
    uint64_t inode;
    uint64_t size;
    // Seconds since 1970, then nanoseconds. With no time, or a time before 1970, neither validator
    // exists. Second 253402300799 is the last one of year 9999; one more loses the date, whose
    // year has four digits, but keeps the tag.
    std::optional<FileTime> modified;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
  };
  // clang-format off
  const Case cases[] = {
      {"reference_file", 1234567, 1000, FileTime{1700000000, 500000000}, "\"12d687:3e8:6553f100:1dcd6500\"",
       "Tue, 14 Nov 2023 22:13:20 GMT"},
      {"reference_size_1234", 1234567, 1234, FileTime{1700000000, 500000000}, "\"12d687:4d2:6553f100:1dcd6500\"",
       "Tue, 14 Nov 2023 22:13:20 GMT"},
      {"zeros_are_single_digits", 0, 0, FileTime{0, 0}, "\"0:0:0:0\"", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"largest_values", UINT64_MAX, UINT64_MAX, FileTime{253402300799, 999999999},
       "\"ffffffffffffffff:ffffffffffffffff:3afff4417f:3b9ac9ff\"", "Fri, 31 Dec 9999 23:59:59 GMT"},
      {"digit_counts_around_a_word", 0x100000000, 0x123456789abcdef, FileTime{0x9a, 0xfedcba9},
       "\"100000000:123456789abcdef:9a:fedcba9\"", "Thu, 01 Jan 1970 00:02:34 GMT"},
      {"no_modification_time", 1, 2, std::nullopt, std::nullopt, std::nullopt},
      {"before_1970_has_neither", 1, 2, FileTime{-1, 0}, std::nullopt, std::nullopt},
      {"after_9999_keeps_only_etag", 1, 2, FileTime{253402300800, 0}, "\"1:2:3afff44180:0\"", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    const Validators v = compute_validators(c.inode, c.size, c.modified);
    EXPECT_EQ(v.etag(), c.etag) << c.name;
    std::optional<std::string> lm;
    if (v.last_modified) {
      // The formatter writes through a bare pointer, so the string must already have its full
      // length. Leaving lm empty when there is no date lets one comparison cover both presence and
      // text.
      lm.emplace(http::imf_fixdate_length, '\0');
      http::format_imf_fixdate(*v.last_modified, lm->data());
    }
    EXPECT_EQ(lm, c.last_modified) << c.name;
  }
}

// Each answer is what a fresh computation gives, whichever number changed since the last one.
TEST(ValidatorsMemo, AgreesWithAFreshComputation) {
  // Steps run in order against one memo, so each row matters relative to the row before it. Step 1
  // repeats step 0; steps 2 to 5 then change the inode, size, nanoseconds and seconds one at a
  // time. Step 8 returns to the values of step 5 after two steps that yield no validators, which
  // would expose state left over from either side.
  struct Step {
    uint64_t inode;
    uint64_t size;
    std::optional<FileTime> modified;
  };
  // clang-format off
  const Step steps[] = {
      {1, 2, FileTime{1700000000, 5}}, {1, 2, FileTime{1700000000, 5}}, {9, 2, FileTime{1700000000, 5}},
      {9, 3, FileTime{1700000000, 5}}, {9, 3, FileTime{1700000000, 6}}, {9, 3, FileTime{1700000001, 6}},
      {9, 3, std::nullopt},            {9, 3, FileTime{-1, 0}},         {9, 3, FileTime{1700000001, 6}},
      {9, 3, FileTime{253402300800, 0}}, {0, 0, FileTime{0, 0}},
  };
  // clang-format on
  ValidatorsMemo memo;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    const Validators fresh = compute_validators(s.inode, s.size, s.modified);
    // This result is read only before the next call on the same memo, so the test does not depend
    // on an earlier result staying unchanged.
    const Validators& memoised = memo.of(s.inode, s.size, s.modified);
    EXPECT_EQ(memoised.etag(), fresh.etag()) << "step " << i;
    ASSERT_EQ(memoised.last_modified, fresh.last_modified) << "step " << i;
    // The memo's cached text is compared only when a date exists. At step 9 the time is past year
    // 9999, so there is a tag but no text to ask for.
    if (fresh.last_modified) {
      char date[http::imf_fixdate_length];
      http::format_imf_fixdate(*fresh.last_modified, date);
      // The buffer has no terminating zero, so the view takes its length from the array size.
      EXPECT_EQ(memo.last_modified_text(), std::string_view(date, sizeof date)) << "step " << i;
    }
  }
}

// A tag needs both quotes, and a weak one an upper-case W/ before them. Empty text is valid, as
// are bytes from 0x80 up, while a space, an inner quote or DEL rejects the whole piece.
TEST(ParseEntityTag, Pieces) {
  struct Case {
    std::string_view piece;
    std::optional<bool> weak;  // nothing: no tag
    std::string_view text;
  };
  // clang-format off
  const Case cases[] = {
      {"\"abc\"", false, "abc"},
      {"\"\"", false, ""},
      {"W/\"abc\"", true, "abc"},
      {"W/\"\"", true, ""},
      {"\"!#~\x80\xFF\"", false, "!#~\x80\xFF"},
      {"\"a b\"", std::nullopt, ""},     // space inside
      {"\"a\"b\"", std::nullopt, ""},    // quote inside
      {"\"a\x7F\"", std::nullopt, ""},   // DEL inside
      {"w/\"abc\"", std::nullopt, ""},   // lower-case w
      {"W/\"", std::nullopt, ""},        // too short for a weak tag
      {"\"", std::nullopt, ""},
      {"abc", std::nullopt, ""},
      {"\"abc", std::nullopt, ""},
      {"abc\"", std::nullopt, ""},
      {"W/abc\"", std::nullopt, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto tag = parse_entity_tag(c.piece);
    // A fatal check, because the lines below dereference c.weak, which is empty for pieces that
    // are no tag.
    ASSERT_EQ(tag.has_value(), c.weak.has_value()) << c.piece;
    if (tag) {
      EXPECT_EQ(tag->weak, *c.weak) << c.piece;
      EXPECT_EQ(tag->text, c.text) << c.piece;
    }
  }
}

// Separates three outcomes: no condition, a condition with an empty list, and one with tags or the
// any mark. A malformed piece costs only itself, but a non-visible byte such as 0xE9 on the second
// line discards the tags of the first line too.
TEST(ParseTagCondition, Lines) {
  struct Case {
    const char* name;
    std::vector<std::string_view> lines;
    std::optional<std::vector<std::string>> tags;  // "*" for any; "W/x" for weak x
  };
  // clang-format off
  const Case cases[] = {
      {"absent", {}, std::nullopt},
      {"any", {"*"}, std::vector<std::string>{"*"}},
      {"any_with_blanks", {" \t* "}, std::vector<std::string>{"*"}},
      {"any_only_on_first_line", {"\"a\"", "*"}, std::vector<std::string>{"a"}},
      {"list_across_lines", {"\"a\", W/\"b\"", " ,\"c\","}, std::vector<std::string>{"a", "W/b", "c"}},
      {"bad_pieces_skipped", {"\"a\", junk, \"b"}, std::vector<std::string>{"a"}},
      {"empty_value_is_empty_list", {""}, std::vector<std::string>{}},
      {"star_among_tags_is_no_tag", {"*, \"a\""}, std::vector<std::string>{"a"}},
      {"non_visible_byte_drops_header", {"\"a\"", "\"b\xE9\""}, std::nullopt},
      {"non_visible_first_line_not_any", {"*\x01"}, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each line its own field, with another field between them as a request may have.
    http::Request request;
    for (std::string_view line : c.lines) {
      request.fields.push_back({"if-match", line});
      // The star here belongs to another field, so a parser that ignored field names would wrongly
      // report any.
      request.fields.push_back({"accept", "*"});
    }
    const auto condition = parse_tag_condition(request, "if-match");
    ASSERT_EQ(condition.has_value(), c.tags.has_value()) << c.name;
    // Both sides are known to agree here, so skipping an absent condition also avoids
    // dereferencing an empty c.tags.
    if (!condition) continue;
    std::vector<std::string> got;
    // The any mark goes into the same list as the tags, so a condition that wrongly carried both
    // would show an extra element.
    if (condition->any) got.push_back("*");
    for (const auto& t : condition->tags) got.push_back((t.weak ? "W/" : "") + std::string(t.text));
    EXPECT_EQ(got, *c.tags) << c.name;
  }
}

TEST(ParseTagCondition, RequestFieldsInArrivalOrder) {
  const auto request = request_with({{"if-none-match", "\"a\""}, {"accept", "x"}, {"if-none-match", "W/\"b\""}});
  const auto condition = parse_tag_condition(request, "if-none-match");
  ASSERT_TRUE(condition);
  ASSERT_EQ(condition->tags.size(), 2u);
  EXPECT_EQ(condition->tags[0].text, "a");
  EXPECT_TRUE(condition->tags[1].weak);
  // A field name that never occurs gives no condition at all, not an empty list.
  EXPECT_FALSE(parse_tag_condition(request, "if-match"));
}

// The first matching field decides alone: junk there yields no date even though a valid one
// follows. Blanks around the value are dropped, but a trailing 0x01 is not a blank and voids it.
TEST(ParseDateCondition, FirstLineTrimmed) {
  struct Case {
    const char* name;
    http::Request request;
    std::optional<int64_t> date;
  };
  // clang-format off
  const Case cases[] = {
      {"trimmed", request_with({{"if-modified-since", " \tTue, 14 Nov 2023 22:13:20 GMT "}}), 1700000000},
      {"later_lines_ignored",
       request_with({{"if-modified-since", "junk"}, {"if-modified-since", "Tue, 14 Nov 2023 22:13:20 GMT"}}),
       std::nullopt},
      {"empty", request_with({{"if-modified-since", ""}}), std::nullopt},
      {"non_visible_byte", request_with({{"if-modified-since", "Tue, 14 Nov 2023 22:13:20 GMT\x01"}}), std::nullopt},
      {"absent", request_with({}), std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(parse_date_condition(c.request, "if-modified-since"), c.date) << c.name;
}

// A date must equal the modification second exactly, so one second earlier or later fails, and the
// clock must have passed that second. A tag match does not depend on the clock: it holds at both
// 1700000000 and 1700000001.
TEST(IfRange, HoldsOnlyForTheStrongTagOrAStrongDate) {
  const Validators v = compute_validators(1234567, 1000, FileTime{1700000000, 500000000});
  // Without a modification time there is neither tag nor date, so even values that match v must
  // fail against it.
  const Validators no_time = compute_validators(1234567, 1000, std::nullopt);
  constexpr int64_t later = 1700000001;  // the second of the modification time has ended
  constexpr int64_t same = 1700000000;   // still within it: the date is weak
  struct Case {
    const char* name;
    std::string_view value;
    // Refers to v or no_time above, which outlive the table.
    const Validators& validators;
    int64_t now;
    bool holds;
  };
  // clang-format off
  const Case cases[] = {
      {"strong_tag", "\"12d687:3e8:6553f100:1dcd6500\"", v, later, true},
      {"strong_tag_blanks_trimmed", " \t\"12d687:3e8:6553f100:1dcd6500\" ", v, later, true},
      {"strong_tag_within_its_second", "\"12d687:3e8:6553f100:1dcd6500\"", v, same, true},
      {"weak_same_tag", "W/\"12d687:3e8:6553f100:1dcd6500\"", v, later, false},
      {"other_tag", "\"12d687:3e8:6553f100:0\"", v, later, false},
      {"tag_list", "\"x\", \"12d687:3e8:6553f100:1dcd6500\"", v, later, false},
      {"tag_without_validators", "\"12d687:3e8:6553f100:1dcd6500\"", no_time, later, false},
      {"same_date", "Tue, 14 Nov 2023 22:13:20 GMT", v, later, true},
      {"same_date_rfc850", "Tuesday, 14-Nov-23 22:13:20 GMT", v, later, true},
      {"same_date_still_weak", "Tue, 14 Nov 2023 22:13:20 GMT", v, same, false},
      {"later_date", "Tue, 14 Nov 2023 22:13:21 GMT", v, later, false},
      {"earlier_date", "Tue, 14 Nov 2023 22:13:19 GMT", v, later, false},
      {"date_without_validators", "Tue, 14 Nov 2023 22:13:20 GMT", no_time, later, false},
      {"neither", "yesterday", v, later, false},
      {"empty", "", v, later, false},
      {"any", "*", v, later, false},
      {"non_visible_byte", "\"12d687:3e8:6553f100:1dcd6500\"\x01", v, later, false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(if_range_holds(c.value, c.validators, c.now), c.holds) << c.name;
}

}  // namespace
}  // namespace postern::static_content
