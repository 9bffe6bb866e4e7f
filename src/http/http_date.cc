/*
 * Converts between seconds since 1970 and HTTP date text, in both directions. Formatting derives
 * the calendar date with integer arithmetic and writes each character at a fixed offset of the
 * caller's buffer. Parsing tries three layouts in turn, each built from small readers that share a
 * position and move it only on a match. The layouts check shape alone; ranges, the calendar date
 * and the weekday are checked once afterwards, on the fields they filled.
 */
#include "http/http_date.h"

#include <chrono>

namespace postern::http {

namespace {
constexpr const char* weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Two decimal digits of v (below 100).
void put2(char* out, unsigned v) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  out[0] = pairs[size_t{2} * v];
  out[1] = pairs[size_t{2} * v + 1];
}
}  // namespace

bool format_imf_fixdate(int64_t seconds, char* out) {
  // Checked before anything is written. The upper bound also keeps the year at four digits, so
  // that both halves given to put2 stay below 100.
  if (seconds < 0 || seconds > latest_http_date) return false;
  const auto since_epoch = static_cast<uint64_t>(seconds);
  const auto days = static_cast<uint32_t>(since_epoch / 86400);
  const auto rest = static_cast<uint32_t>(since_epoch % 86400);
  // Days since 1970 to a Gregorian date, counting eras of 400 years from 0000-03-01 so
  // that leap days fall at the end of each counted year.
  const uint32_t z = days + 719468;
  // An era of 400 Gregorian years has 146097 days. For days = 0, z = 719468 gives era 4 and
  // day_of_era 135080, then year_of_era 369, day_of_year 306 and shifted_month 10, which is 1
  // January 1970.
  const uint32_t era = z / 146097;
  const uint32_t day_of_era = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the era's final
  // day, 146096, which would otherwise land in year 400 instead of 399.
  const uint32_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const uint32_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, month lengths repeat as 31, 30, 31, 30, 31, which is 153 days per five months,
  // so a linear formula finds the month without a table.
  const uint32_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
  const uint32_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const uint32_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February close a counted year that began the March before, so their calendar year
  // is one higher.
  const uint32_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  const char* w = weekday_names[(days + 4) % 7];  // 1970-01-01 was a Thursday
  const char* m = month_names[month - 1];
  out[0] = w[0], out[1] = w[1], out[2] = w[2], out[3] = ',', out[4] = ' ';
  put2(out + 5, day);
  out[7] = ' ';
  out[8] = m[0], out[9] = m[1], out[10] = m[2], out[11] = ' ';
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, rest / 3600);
  out[19] = ':';
  put2(out + 20, rest / 60 % 60);
  out[22] = ':';
  put2(out + 23, rest % 60);
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
  return true;
}

namespace {
constexpr const char* long_weekday_names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// Reads exactly `count` ASCII digits at text[pos]; advances pos.
bool digits(std::string_view text, size_t& pos, size_t count, int& value) {
  // On failure pos stays put, but value may already hold part of a number.
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool literal(std::string_view text, size_t& pos, std::string_view expected) {
  // pos never passes the end of the text, as substr requires. Near the end substr returns a
  // shorter piece, which simply compares unequal.
  if (text.substr(pos, expected.size()) != expected) return false;
  pos += expected.size();
  return true;
}

// Index 0..6 of a short (or long) weekday name at text[pos]; advances pos.
int weekday_at(std::string_view text, size_t& pos, bool long_form) {
  for (int i = 0; i < 7; ++i) {
    const std::string_view name = long_form ? long_weekday_names[i] : weekday_names[i];
    if (text.substr(pos, name.size()) == name) {
      pos += name.size();
      return i;
    }
  }
  return -1;
}

// Month number 1 to 12 of a short name at text[pos], matched case-sensitively, or -1; the callers'
// "> 0" tests rely on that.
int month_at(std::string_view text, size_t& pos) {
  for (int i = 0; i < 12; ++i) {
    if (text.substr(pos, 3) == month_names[i]) {
      pos += 3;
      return i + 1;
    }
  }
  return -1;
}

// "HH:MM:SS"
bool time_of_day(std::string_view text, size_t& pos, int& h, int& m, int& s) {
  return digits(text, pos, 2, h) && literal(text, pos, ":") && digits(text, pos, 2, m) && literal(text, pos, ":") &&
         digits(text, pos, 2, s);
}

// What a layout reads: weekday counts from 0 for Sunday, month from 1 for January.
struct Fields {
  int weekday = -1, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parse_imf_fixdate(std::string_view t, Fields& f) {
  size_t p = 0;
  f.weekday = weekday_at(t, p, false);
  // The && chain fixes the reading order and stops at the first mismatch; the final test refuses
  // trailing text.
  return f.weekday >= 0 && literal(t, p, ", ") && digits(t, p, 2, f.day) && literal(t, p, " ") &&
         (f.month = month_at(t, p)) > 0 && literal(t, p, " ") && digits(t, p, 4, f.year) && literal(t, p, " ") &&
         time_of_day(t, p, f.hour, f.minute, f.second) && literal(t, p, " GMT") && p == t.size();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 00-69 are 20xx, 70-99 are 19xx.
bool parse_rfc850(std::string_view t, Fields& f) {
  size_t p = 0;
  f.weekday = weekday_at(t, p, true);
  int yy = 0;
  if (!(f.weekday >= 0 && literal(t, p, ", ") && digits(t, p, 2, f.day) && literal(t, p, "-") &&
        (f.month = month_at(t, p)) > 0 && literal(t, p, "-") && digits(t, p, 2, yy) && literal(t, p, " ") &&
        time_of_day(t, p, f.hour, f.minute, f.second) && literal(t, p, " GMT") && p == t.size())) {
    return false;
  }
  f.year = yy < 70 ? 2000 + yy : 1900 + yy;
  return true;
}

// "Sun Nov  6 08:49:37 1994"
bool parse_asctime(std::string_view t, Fields& f) {
  size_t p = 0;
  f.weekday = weekday_at(t, p, false);
  if (!(f.weekday >= 0 && literal(t, p, " ") && (f.month = month_at(t, p)) > 0 && literal(t, p, " "))) {
    return false;
  }
  // The separating space is already consumed, so a second one is the padding of a one-digit day,
  // as in "Nov  6"; otherwise two digits are required.
  if (p < t.size() && t[p] == ' ') {
    ++p;
    if (!digits(t, p, 1, f.day)) return false;
  } else if (!digits(t, p, 2, f.day)) {
    return false;
  }
  return literal(t, p, " ") && time_of_day(t, p, f.hour, f.minute, f.second) && literal(t, p, " ") &&
         digits(t, p, 4, f.year) && p == t.size();
}
}  // namespace

std::optional<int64_t> parse_http_date(std::string_view text) {
  using namespace std::chrono;
  Fields f;
  // A failed layout may leave values in f, which is harmless because a layout that succeeds has
  // set every field itself.
  if (!parse_imf_fixdate(text, f) && !parse_rfc850(text, f) && !parse_asctime(text, f)) return std::nullopt;
  // A leap second written as 60 is refused here.
  if (f.year < 1970 || f.year > 9999 || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  const year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  if (!ymd.ok()) return std::nullopt;  // also refuses 29 February outside leap years
  const sys_days date{ymd};
  // c_encoding also counts from 0 for Sunday, so it compares directly with the name index.
  if (static_cast<int>(weekday{date}.c_encoding()) != f.weekday) return std::nullopt;
  // "Sun, 06 Nov 1994 08:49:37 GMT" is day 9075, so 784080000 + 31777 = 784111777.
  return int64_t{date.time_since_epoch().count()} * 86400 + int64_t{f.hour} * 3600 + int64_t{f.minute} * 60 + f.second;
}

}  // namespace postern::http
