#include "auth/base64.h"

#include <array>
#include <cstdint>

namespace postern::auth {

namespace {

constexpr uint8_t invalid = 0xFF;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> table{};
  table.fill(invalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr std::array<uint8_t, 256> symbol_value = make_table();

uint8_t value_of(char c) { return symbol_value[static_cast<uint8_t>(c)]; }

}  // namespace

std::optional<size_t> base64_decode(std::string_view text, std::span<char> out) {
  if (text.size() % 4 != 0 || out.size() < base64_max_decoded_size(text.size())) return std::nullopt;
  size_t written = 0;
  for (size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    const uint8_t a = value_of(text[group]);
    const uint8_t b = value_of(text[group + 1]);
    if (a == invalid || b == invalid) return std::nullopt;
    out[written++] = static_cast<char>(a << 2 | b >> 4);

    if (last && text[group + 2] == '=') {
      // "xx==": the low four bits of the second symbol carry no data.
      if (text[group + 3] != '=' || (b & 0x0F) != 0) return std::nullopt;
      break;
    }
    const uint8_t c = value_of(text[group + 2]);
    if (c == invalid) return std::nullopt;
    out[written++] = static_cast<char>((b & 0x0F) << 4 | c >> 2);

    if (last && text[group + 3] == '=') {
      // "xxx=": the low two bits of the third symbol carry no data.
      if ((c & 0x03) != 0) return std::nullopt;
      break;
    }
    const uint8_t d = value_of(text[group + 3]);
    if (d == invalid) return std::nullopt;
    out[written++] = static_cast<char>((c & 0x03) << 6 | d);
  }
  return written;
}

std::string base64_encode(std::string_view bytes) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                       (left > 1 ? static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 : 0) |
                       (left > 2 ? static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 2])) : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += left > 1 ? alphabet[v >> 6 & 63] : '=';
    out += left > 2 ? alphabet[v & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(base64_max_decoded_size(text.size()), '\0');
  auto size = base64_decode(text, out);
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

}  // namespace postern::auth
