#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postern::testing {

/// A plain canonical Base64 encoder (RFC 4648, padded), written apart from the encoder under
/// test: the reference it is held to by the unit tests and the fuzz targets.
inline std::string encode_base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += n > 1 ? alphabet[v >> 6 & 63] : '=';
    out += n > 2 ? alphabet[v & 63] : '=';
  }
  return out;
}

/// Strict decoding of the standard alphabet: accepts only the canonical padded encoding (no
/// whitespace, exact "=" padding, zero pad bits), so exactly the texts that encode_base64
/// writes. The tests decode with it what the server sends and what a client would.
inline std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr uint8_t invalid = 0xFF;
  static constexpr std::array<uint8_t, 256> value = [] {
    std::array<uint8_t, 256> table{};
    table.fill(invalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    return table;
  }();
  const auto value_of = [](char c) { return value[static_cast<uint8_t>(c)]; };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    const uint8_t a = value_of(text[group]);
    const uint8_t b = value_of(text[group + 1]);
    if (a == invalid || b == invalid) return std::nullopt;
    out += static_cast<char>(a << 2 | b >> 4);
    if (last && text[group + 2] == '=') {
      // "xx==": the low four bits of the second symbol carry no data.
      if (text[group + 3] != '=' || (b & 0x0F) != 0) return std::nullopt;
      break;
    }
    const uint8_t c = value_of(text[group + 2]);
    if (c == invalid) return std::nullopt;
    out += static_cast<char>((b & 0x0F) << 4 | c >> 2);
    if (last && text[group + 3] == '=') {
      // "xxx=": the low two bits of the third symbol carry no data.
      if ((c & 0x03) != 0) return std::nullopt;
      break;
    }
    const uint8_t d = value_of(text[group + 3]);
    if (d == invalid) return std::nullopt;
    out += static_cast<char>((c & 0x03) << 6 | d);
  }
  return out;
}

}  // namespace postern::testing
