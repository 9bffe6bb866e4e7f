#pragma once
// ASCII text helpers shared by the parsers of request heads, paths and header values.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace postern::http {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

/// Compares without regard to ASCII case; `lower_word` must already be lower case.
constexpr bool equals_ascii_case_blind(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

/// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// One or more ASCII digits whose value fits in 64 bits; no sign, no blanks.
constexpr std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

/// Printable ASCII and horizontal tab only: what a field value may hold to be read as text.
constexpr bool is_visible_text(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

/// The text without leading and trailing spaces and tabs.
constexpr std::string_view trim_blanks(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Eight bytes at a time: a byte per lane of a 64-bit word. Where a mark can be wrong, only the
// marks above the lowest true one are (a borrow runs upwards), so the lowest mark is exact.

inline constexpr uint64_t byte_ones = 0x0101010101010101;
inline constexpr uint64_t byte_highs = 0x80 * byte_ones;

/// The eight bytes at `at`, the first in the lowest lane.
inline uint64_t load_word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

/// The high bit of each zero byte (the lowest mark exact).
constexpr uint64_t zero_bytes(uint64_t word) { return (word - byte_ones) & ~word & byte_highs; }

/// The high bit of each byte equal to `c` (the lowest mark exact).
constexpr uint64_t bytes_equal(uint64_t word, char c) {
  return zero_bytes(word ^ (static_cast<unsigned char>(c) * byte_ones));
}

/// The high bit of each control byte, below 0x20 or 0x7F (the lowest mark exact).
constexpr uint64_t control_bytes(uint64_t word) {
  return ((word - 0x20 * byte_ones) & ~word & byte_highs) | bytes_equal(word, 0x7F);
}

/// The word with its ASCII capital letters lowered; every other byte stays as it is.
constexpr uint64_t lower_ascii_letters(uint64_t word) {
  // Each lane reduced to seven bits first, so no sum carries into the next lane.
  const uint64_t low7 = word & ~byte_highs;
  const uint64_t from_a = low7 + (0x80 - 'A') * byte_ones;
  const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * byte_ones;
  return word | ((from_a & ~past_z & ~word & byte_highs) >> 2);
}

}  // namespace postern::http
