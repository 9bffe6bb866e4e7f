/*
 * Decodes percent escapes and checks or repairs UTF-8. Both decoders recognise escapes through
 * escape_at, but the full one returns raw bytes that need not be UTF-8, while the partial one
 * keeps some escapes and repairs its result. Validation and repair step through the text by
 * utf8_sequence, and repair uses invalid_run to see how much one replacement stands for.
 */
#include "http/percent_decode.h"

#include <cstdint>

namespace postern::http {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escape at text[i] if there is one; -1 otherwise.
int escape_at(std::string_view text, size_t i) {
  // Both digits must lie inside the text, so a trailing "%4" is no escape. "%2F" gives 2 * 16 + 15
  // = 47.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  int hi = hex_value(text[i + 1]);
  int lo = hex_value(text[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when invalid there.
size_t utf8_sequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t n;
  // Limits for the second byte only. E0 and F0 raise the lower one against overlong forms, ED
  // lowers the upper one against surrogates, and F4 lowers it to stop at U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= text.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (i + k >= text.size() || (byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Bytes of the maximal prefix of an invalid sequence at i (at least 1), per the
// "substitution of maximal subparts" practice.
size_t invalid_run(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t b0 = byte(i);
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // E2 82 41 gives 2, so the cut-off sequence is replaced once and 41 is read afresh; ED A0 80
  // gives 1 at each byte, hence three replacements.
  size_t k = 1;
  if (i + k < text.size() && byte(i + k) >= lo && byte(i + k) <= hi) {
    ++k;
    while (k < n && i + k < text.size() && (byte(i + k) & 0xC0) == 0x80) ++k;
  }
  return k;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int v = escape_at(text, i);
    if (v >= 0) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      // A malformed escape stays as written. Output is not scanned again, so "%2541" becomes
      // "%41".
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode_partial(std::string_view text) {
  std::string out;
  bool replaced = false;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = escape_at(text, i);
    // Escapes of these three characters stay encoded: "a%2Fb%20c" becomes "a%2Fb c".
    if (v >= 0 && v != '%' && v != '/' && v != '+') {
      if (!replaced) {
        out.reserve(text.size());
        // Copying starts at the first decoded escape, with the untouched prefix.
        out.assign(text.substr(0, i));
        replaced = true;
      }
      out.push_back(static_cast<char>(v));
      i += 2;
    } else if (replaced) {
      out.push_back(text[i]);
    }
  }
  // Nothing was decoded, so the caller's text stands, unchecked for UTF-8.
  if (!replaced) return std::nullopt;
  return utf8_lossy(out);
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // At least 1, so the loop always advances.
      i += invalid_run(text, i);
    }
  }
  return out;
}

}  // namespace postern::http
