#include "http/http_date.h"

#include <chrono>

namespace postern::http {

namespace {
constexpr const char* weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

bool format_imf_fixdate(int64_t seconds, char* out) {
  using namespace std::chrono;
  if (seconds < 0) return false;
  const sys_days day{days{seconds / 86400}};
  const int64_t rest = seconds % 86400;
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y > 9999) return false;
  const unsigned wd = weekday{day}.c_encoding();
  const char* w = weekday_names[wd];
  const char* m = month_names[static_cast<unsigned>(ymd.month()) - 1];
  out[0] = w[0], out[1] = w[1], out[2] = w[2], out[3] = ',', out[4] = ' ';
  put2(out + 5, static_cast<unsigned>(ymd.day()));
  out[7] = ' ';
  out[8] = m[0], out[9] = m[1], out[10] = m[2], out[11] = ' ';
  put2(out + 12, static_cast<unsigned>(y / 100));
  put2(out + 14, static_cast<unsigned>(y % 100));
  out[16] = ' ';
  put2(out + 17, static_cast<unsigned>(rest / 3600));
  out[19] = ':';
  put2(out + 20, static_cast<unsigned>(rest / 60 % 60));
  out[22] = ':';
  put2(out + 23, static_cast<unsigned>(rest % 60));
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
  return true;
}

// parse_http_date: implemented with the static-content validators.

}  // namespace postern::http
