#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postern::http {

/// Decodes every "%" followed by two hex digits (either case); any other "%" stays.
std::string percent_decode(std::string_view text);

/// The route table's single left-to-right pass: decodes every escape except those of
/// "%", "/" and "+", which stay as written. Returns nothing when no escape was
/// replaced (the path is then used as received). Bytes it produces are not rescanned.
std::optional<std::string> percent_decode_partial(std::string_view text);

/// True when text is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Text with every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace postern::http
