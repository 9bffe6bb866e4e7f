#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace postern::auth {

/// Most bytes that an encoded text of this length can decode to.
constexpr size_t base64_max_decoded_size(size_t encoded_size) { return encoded_size / 4 * 3; }

/// Strict decoding of the standard alphabet: accepts only the canonical padded encoding
/// (no whitespace, exact "=" padding, zero pad bits). Writes into `out`, which must hold
/// base64_max_decoded_size(text.size()) bytes, and returns the decoded length.
std::optional<size_t> base64_decode(std::string_view text, std::span<char> out);

/// The same, into a new string.
std::optional<std::string> base64_decode(std::string_view text);

/// The canonical padded encoding of the standard alphabet, the one text the decoder above
/// turns into `bytes`.
std::string base64_encode(std::string_view bytes);

}  // namespace postern::auth
