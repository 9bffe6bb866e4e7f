#pragma once

#include <string>
#include <string_view>

namespace postern::http {

/// True when text is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Text with every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace postern::http
