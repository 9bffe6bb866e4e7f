/*
 * Runs parse_range over a table of Range header values and file sizes and compares the outcome
 * with what each row expects. The result has two layers, an optional that is empty when the value
 * is refused and a list inside it that may itself be empty, and the checks keep the two apart.
 * Rows don't depend on one another, and a failing check prints the name of its row.
 */
#include "static/byte_range.h"

#include <gtest/gtest.h>

#include <vector>

namespace postern::static_content {
namespace {

// What a row's value is: one that selects ranges, or one of the two kinds that select
// nothing and get 416.
enum class Kind : uint8_t { ranges, invalid, unsatisfiable };

// size is the file length in bytes. An expected range is a start and a length, while the header
// names an inclusive last byte, so 500-600 becomes {500, 101}. Refused rows leave the list empty.
struct Case {
  const char* name;
  std::string_view value;
  uint64_t size;
  Kind kind;
  std::vector<ByteRange> ranges;
};

// The row largest_number needs the end clamped to the file before a length is formed: adding one
// to 18446744073709551615 wraps to 0 in 64 bits, yet {0, 1000} is expected.
const Case cases[] = {
    {"first_hundred", "bytes=0-99", 1000, Kind::ranges, {{0, 100}}},
    {"suffix_hundred", "bytes=-100", 1000, Kind::ranges, {{900, 100}}},
    {"open_end", "bytes=900-", 1000, Kind::ranges, {{900, 100}}},
    {"end_past_size_is_clamped", "bytes=990-2000", 1000, Kind::ranges, {{990, 10}}},
    {"whole_file_open", "bytes=0-", 1000, Kind::ranges, {{0, 1000}}},
    {"whole_file_closed", "bytes=0-999", 1000, Kind::ranges, {{0, 1000}}},
    {"suffix_longer_than_file", "bytes=-5000", 1000, Kind::ranges, {{0, 1000}}},
    {"single_byte", "bytes=999-999", 1000, Kind::ranges, {{999, 1}}},
    {"header_order_kept", "bytes=500-600,0-10", 1000, Kind::ranges, {{500, 101}, {0, 11}}},
    {"overlaps_not_merged", "bytes=0-10,5-20", 1000, Kind::ranges, {{0, 11}, {5, 16}}},
    {"unsatisfiable_piece_dropped", "bytes=2000-3000,0-10", 1000, Kind::ranges, {{0, 11}}},
    {"blanks_around_numbers_and_pieces", "bytes= 0 - 5 , ", 1000, Kind::ranges, {{0, 6}}},
    {"tabs_are_blanks", "bytes=\t0\t-\t5\t", 1000, Kind::ranges, {{0, 6}}},
    {"empty_value_is_empty_list", "", 1000, Kind::ranges, {}},
    {"only_commas_is_empty_list", "bytes= , ,\t,", 1000, Kind::ranges, {}},
    {"largest_number", "bytes=0-18446744073709551615", 1000, Kind::ranges, {{0, 1000}}},
    {"start_at_size", "bytes=1000-", 1000, Kind::unsatisfiable, {}},
    {"start_past_size_ignores_bad_end", "bytes=2000-1", 1000, Kind::unsatisfiable, {}},
    {"zero_suffix", "bytes=-0", 1000, Kind::unsatisfiable, {}},
    {"all_pieces_unsatisfiable", "bytes=1000-,-0", 1000, Kind::unsatisfiable, {}},
    {"open_range_of_empty_file", "bytes=0-", 0, Kind::unsatisfiable, {}},
    {"suffix_of_empty_file", "bytes=-5", 0, Kind::unsatisfiable, {}},
    {"end_before_start", "bytes=5-4", 1000, Kind::invalid, {}},
    {"no_dash", "bytes=5", 1000, Kind::invalid, {}},
    {"letter_start", "bytes=x-5", 1000, Kind::invalid, {}},
    {"plus_sign", "bytes=+5-6", 1000, Kind::invalid, {}},
    {"capital_unit", "Bytes=0-5", 1000, Kind::invalid, {}},
    {"other_unit", "items=0-5", 1000, Kind::invalid, {}},
    {"number_over_64_bits", "bytes=0-99999999999999999999", 1000, Kind::invalid, {}},
    {"blank_before_equals", "bytes = 0-5", 1000, Kind::invalid, {}},
    {"suffix_with_second_dash", "bytes=--5", 1000, Kind::invalid, {}},
    {"empty_suffix", "bytes=-", 1000, Kind::invalid, {}},
    {"invalid_wins_over_valid", "bytes=0-10,x-1", 1000, Kind::invalid, {}},
    {"invalid_wins_over_unsatisfiable", "bytes=2000-,5", 1000, Kind::invalid, {}},
    {"space_inside_number", "bytes=1 0-20", 1000, Kind::invalid, {}},
};

TEST(ParseRange, Cases) {
  for (const auto& c : cases) {
    const auto ranges = parse_range(c.value, c.size);
    EXPECT_EQ(ranges.has_value(), c.kind == Kind::ranges) << c.name;
    // value_or turns a refusal into an empty list, which is also what a value of commas alone
    // gives, so only the has_value check above tells those two apart.
    EXPECT_EQ(ranges.value_or(std::vector<ByteRange>{}), c.ranges) << c.name;
  }
}

}  // namespace
}  // namespace postern::static_content
