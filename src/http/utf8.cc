#include "http/utf8.h"

#include <cstdint>

#include "http/text.h"

namespace postern::http {

namespace {
// What a lead byte promises: the sequence length (0 for a byte that cannot lead) and the
// range of the second byte, which rules out overlongs, surrogates and values past U+10FFFF.
struct Lead {
  size_t length;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
};

Lead lead_of(uint8_t b0) {
  if (b0 < 0x80) return {1};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 >= 0xE0 && b0 <= 0xEF) return {3, uint8_t(b0 == 0xE0 ? 0xA0 : 0x80), uint8_t(b0 == 0xED ? 0x9F : 0xBF)};
  if (b0 >= 0xF0 && b0 <= 0xF4) return {4, uint8_t(b0 == 0xF0 ? 0x90 : 0x80), uint8_t(b0 == 0xF4 ? 0x8F : 0xBF)};
  return {0};
}

// How many bytes from text[i] are well formed: all of the sequence when valid; otherwise
// its maximal valid prefix (the part one U+FFFD replaces), at least one byte.
size_t well_formed_prefix(std::string_view text, size_t i, bool& valid) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const Lead lead = lead_of(byte(i));
  valid = lead.length == 1;
  if (lead.length <= 1) return 1;
  size_t k = 1;
  if (i + k < text.size() && byte(i + k) >= lead.low && byte(i + k) <= lead.high) {
    ++k;
    while (k < lead.length && i + k < text.size() && (byte(i + k) & 0xC0) == 0x80) ++k;
  }
  valid = k == lead.length;
  return k;
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII, the common case, eight bytes at a time.
    i = skip_words(text.data(), i, text.size(), non_ascii_bytes);
    if (i == text.size()) break;
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    bool valid;
    i += well_formed_prefix(text, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    bool valid;
    const size_t n = well_formed_prefix(text, i, valid);
    if (valid) {
      out.append(text.substr(i, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += n;
  }
  return out;
}

}  // namespace postern::http
