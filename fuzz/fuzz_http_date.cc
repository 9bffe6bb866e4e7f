// Property: an accepted date formats back to an IMF-fixdate that parses to the same time,
// and an accepted IMF-fixdate formats back to exactly its own text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_date.h"

using postern::http::format_imf_fixdate;
using postern::http::imf_fixdate_length;
using postern::http::parse_http_date;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto seconds = parse_http_date(text);
  if (!seconds) return 0;
  if (*seconds < 0 || *seconds > 253402300799) std::abort();
  char out[imf_fixdate_length];
  if (!format_imf_fixdate(*seconds, out)) std::abort();
  const std::string_view formatted(out, sizeof out);
  if (parse_http_date(formatted) != seconds) std::abort();
  if (size == imf_fixdate_length && text[3] == ',' && formatted != text) std::abort();
  return 0;
}
