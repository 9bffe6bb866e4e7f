/*
 * Checks the HTTP date parser against fixed texts and then against the formatter. The table
 * settles which of the three date forms are accepted and what second each one means, with nullopt
 * for a refused text. The later tests format a time and parse the result back, so a calendar error
 * in one function shows up as a disagreement with the other.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace postern::http {
namespace {

struct ParseCase {
  const char* name;
  std::string_view text;
  std::optional<int64_t> seconds;
};

// Several impossible dates carry the weekday of the day they would roll over to: 29 Feb 2023 would
// become Wednesday 1 March, and 31 Apr 2023 Monday 1 May. The weekday check would pass them, so
// the day range itself must refuse them. The row for 1969 is a correct date, refused because it
// lies before second 0.
const ParseCase parse_cases[] = {
    {"imf_fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
    {"asctime_space_padded_day", "Sun Nov  6 08:49:37 1994", 784111777},
    {"asctime_two_digit_day", "Sun Nov 06 08:49:37 1994", 784111777},
    {"imf_fixdate_reference_time", "Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},
    {"rfc850_reference_time", "Tuesday, 14-Nov-23 22:13:20 GMT", 1700000000},
    {"asctime_reference_time", "Tue Nov 14 22:13:20 2023", 1700000000},
    {"rfc850_year_69_is_2069", "Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000},
    {"rfc850_year_70_is_1970", "Thursday, 01-Jan-70 00:00:00 GMT", 0},
    {"rfc850_year_99_is_1999", "Friday, 31-Dec-99 00:00:00 GMT", 946598400},
    {"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"last_second_of_9999", "Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    {"feb_29_leap_year", "Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
    {"feb_29_century_leap_year", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
    {"wrong_weekday", "Wed, 14 Nov 2023 22:13:20 GMT", std::nullopt},
    {"wrong_long_weekday", "Monday, 14-Nov-23 22:13:20 GMT", std::nullopt},
    {"hour_24", "Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
    {"minute_60", "Tue, 14 Nov 2023 22:60:00 GMT", std::nullopt},
    {"leap_second", "Tue, 14 Nov 2023 23:59:60 GMT", std::nullopt},
    {"year_1969", "Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
    {"feb_29_common_year", "Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
    {"feb_29_1900_style_century", "Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
    {"april_31", "Mon, 31 Apr 2023 00:00:00 GMT", std::nullopt},
    {"day_zero", "Mon, 00 Nov 1994 08:49:37 GMT", std::nullopt},
    {"lower_case_weekday", "sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"lower_case_month", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
    {"utc_instead_of_gmt", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
    {"trailing_space", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
    {"leading_space", " Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"one_digit_day_in_imf", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"long_weekday_in_imf", "Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"four_digit_year_in_rfc850", "Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
    {"asctime_with_gmt", "Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
    {"signed_field", "Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"empty", "", std::nullopt},
    {"truncated", "Sun, 06 Nov 1994 08:49", std::nullopt},
};

TEST(ParseHttpDate, Forms) {
  for (const auto& c : parse_cases) {
    EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.name;
  }
}

TEST(ParseHttpDate, ImfFixdateRoundTripsThroughTheFormatter) {
  for (const auto& c : parse_cases) {
    // Keeps the accepted rows in the fixed-length form, the one the formatter writes. The length
    // is compared before index 3 is read, which matters for the empty text.
    if (!c.seconds || c.text.size() != imf_fixdate_length || c.text[3] != ',') continue;
    char out[imf_fixdate_length];
    ASSERT_TRUE(format_imf_fixdate(*c.seconds, out)) << c.name;
    EXPECT_EQ(std::string_view(out, sizeof out), c.text) << c.name;
  }
}

TEST(ParseHttpDate, EveryDayOfALeapYearParsesBack) {
  // 2024-01-01 to 2024-12-31 at 23:59:59, formatted and parsed again.
  for (int64_t day = 0; day < 366; ++day) {
    // The base is the first second of 2024 and 86399 moves to the last second of the day. Day 59
    // gives 1709251199, which is 29 Feb at 23:59:59.
    const int64_t t = 1704067200 + day * 86400 + 86399;
    char out[imf_fixdate_length];
    ASSERT_TRUE(format_imf_fixdate(t, out));
    EXPECT_EQ(parse_http_date(std::string_view(out, sizeof out)), t) << std::string_view(out, sizeof out);
  }
}

// The formatter's own calendar against the parser's, which checks the weekday it reads.
TEST(FormatImfFixdate, AgreesWithTheParserFrom1970To9999) {
  char out[imf_fixdate_length];
  // A step of 97 days and 3599 seconds moves the weekday by six and shifts the time of day, so
  // weekdays, months and hours all vary. The first step goes from Thursday 1 January to Wednesday
  // 8 April 1970 at 00:59:59.
  for (int64_t t = 0; t <= 253402300799; t += 86400 * 97 + 3599) {
    ASSERT_TRUE(format_imf_fixdate(t, out)) << t;
    ASSERT_EQ(parse_http_date(std::string_view(out, sizeof out)), t) << std::string_view(out, sizeof out);
  }
  // The loop need not land on the last allowed second, so both ends of the range are tried
  // directly. One second past 9999 would need a fifth year digit, and the buffer has no room for
  // it.
  ASSERT_TRUE(format_imf_fixdate(253402300799, out));
  EXPECT_EQ(std::string_view(out, sizeof out), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_FALSE(format_imf_fixdate(253402300800, out));
  EXPECT_FALSE(format_imf_fixdate(-1, out));
}

}  // namespace
}  // namespace postern::http
