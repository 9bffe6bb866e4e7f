#include "static/content_disposition.h"

#include <algorithm>
#include <cstdint>

#include "http/text.h"

namespace postern::static_content {

namespace {
constexpr char hex_upper[] = "0123456789ABCDEF";

using http::byte_highs;
using http::byte_ones;

// Eight name bytes at once: a byte from 0x7F up sets its high bit in the word or in the word
// plus one, a byte below 0x20 in the word less 0x20. A carry or borrow crosses bytes only
// from a byte that is already outside the printable range, so the lowest mark is exact.
constexpr uint64_t unplain_bytes(uint64_t word) {
  const uint64_t outside = word | (word + byte_ones) | (word - 0x20 * byte_ones);
  const uint64_t special = http::bytes_equal(word, '"') | http::bytes_equal(word, '\\');
  return (outside | special) & byte_highs;
}

constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

bool needs_backslash(unsigned char c) {
  return c <= 0x08 || (c >= 0x10 && c <= 0x1F) || c == 0x7F || c == '"' || c == '\\';
}

bool needs_percent(unsigned char c) {
  if (c >= 0x80 || c <= 0x1F || c == 0x7F) return true;
  // clang-format off
  switch (c) {
    case ' ': case '"': case '%': case '\'': case '(': case ')': case '*': case ',': case '-':
    case '/': case ':': case ';': case '<': case '>': case '?': case '[': case ']': case '\\':
    case '{': case '}':
      return true;
    default:
      return false;
  }
  // clang-format on
}
}  // namespace

bool is_plain_filename(std::string_view name) {
  return !http::any_byte(name, unplain_bytes, [](unsigned char c) { return !plain_byte(c); });
}

std::string escape_filename_controls(std::string_view name) {
  const auto is_control = [](char c) { return c >= 0x0A && c <= 0x0D; };
  if (std::none_of(name.begin(), name.end(), is_control)) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (is_control(c)) {
      out += '%';
      out += '0';
      out += hex_upper[static_cast<unsigned char>(c)];
    } else {
      out += c;
    }
  }
  return out;
}

char* detail::put_escaped_filename(char* at, std::string_view filename) {
  for (char c : filename) {
    if (needs_backslash(static_cast<unsigned char>(c))) *at++ = '\\';
    *at++ = c;
  }
  return at;
}

char* detail::put_encoded_filename(char* at, std::string_view extended_filename) {
  for (char c : extended_filename) {
    const auto b = static_cast<unsigned char>(c);
    if (needs_percent(b)) {
      *at++ = '%';
      *at++ = hex_upper[b >> 4];
      *at++ = hex_upper[b & 0x0F];
    } else {
      *at++ = c;
    }
  }
  return at;
}

}  // namespace postern::static_content
