#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace postern::http {

/// Length of an IMF-fixdate text, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr size_t imf_fixdate_length = 29;

/// The last time an IMF-fixdate can write: 9999-12-31T23:59:59Z.
inline constexpr int64_t latest_http_date = 253402300799;

/// Writes the IMF-fixdate form of a time (seconds since 1970, years 1970 to 9999)
/// into out[0..29). Returns false, writing nothing, when the year is out of range.
bool format_imf_fixdate(int64_t seconds, char* out);

/// Parses an HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime),
/// checking ranges and the weekday; seconds since 1970, or nothing.
std::optional<int64_t> parse_http_date(std::string_view text);

}  // namespace postern::http
