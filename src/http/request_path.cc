#include "http/request_path.h"

#include <algorithm>

#include "http/text.h"
#include "http/utf8.h"

namespace postern::http {

namespace {
// The byte of the escape at text[i], or -1 when no escape starts there.
int escape_at(std::string_view text, size_t i) {
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = hex_digit_value(text[i + 1]);
  const int lo = hex_digit_value(text[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// find, not memchr: a target that does not start with "/" leaves an empty path with no data.
bool has_percent(std::string_view text) { return text.find('%') != std::string_view::npos; }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = escape_at(text, i);
    if (v >= 0) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// True when the text holds a "%" or a byte from 0x80 up: only such a text needs decoding or a
// UTF-8 check before its walk.
bool needs_decoding_or_check(std::string_view text) {
  return any_byte(
      text, [](uint64_t word) { return non_ascii_bytes(word) | bytes_equal(word, '%'); },
      [](unsigned char c) { return c == '%' || c >= 0x80; });
}

std::optional<SegmentRejection> refusal(const char* segment, size_t size) {
  using Kind = SegmentRejection::Kind;
  if (segment[0] == '.' || segment[0] == '*') return SegmentRejection{Kind::starts_with, segment[0]};
  const char last = segment[size - 1];
  if (last == ':' || last == '<' || last == '>') return SegmentRejection{Kind::ends_with, last};
  return std::nullopt;
}

// Appends the kept segments of an already decoded text to out, behind the bytes out holds, in
// one pass that copies each segment while it looks for the segment's end.
std::optional<SegmentRejection> walk_segments(std::string_view text, std::string& out) {
  std::optional<SegmentRejection> rejection;
  const size_t top = out.size();
  // Kept segments and their separators never take more bytes than the text they came from.
  out.resize_and_overwrite(top + text.size(), [&](char* data, size_t) -> size_t {
    char* const first = data + top;
    char* at = first;  // end of the kept path
    const char* p = text.data();
    const char* const end = p + text.size();
    while (true) {
      const char* const segment = p;
      // Copied behind room for its separator; the copy stays within the text's size because
      // each kept segment before it was followed by a "/" of the text.
      char* w = at == first ? at : at + 1;
      // Whole words are copied as they are read, the one holding the "/" too: its bytes past
      // the segment fall where the next segment or nothing goes.
      const auto run = skip_words(
          p, 0, static_cast<size_t>(end - p), [](uint64_t word) { return bytes_equal(word, '/'); },
          [w](size_t offset, uint64_t word) { store_word(w + offset, word); });
      p += run;
      w += run;
      for (; p != end && *p != '/'; ++p) *w++ = *p;
      const auto size = static_cast<size_t>(p - segment);
      if (size == 2 && segment[0] == '.' && segment[1] == '.') {
        while (at != first) {
          --at;
          if (*at == '/') break;
        }
      } else if (size != 0) {
        rejection = refusal(segment, size);
        if (rejection) return top;
        if (at != first) *at = '/';
        at = w;
      }
      if (p == end) return static_cast<size_t>(at - data);
      ++p;
    }
  });
  return rejection;
}
}  // namespace

std::string_view prepare_path(std::string_view path, std::string& storage) {
  if (!has_percent(path)) return path;
  std::string decoded;
  bool replaced = false;
  for (size_t i = 0; i < path.size(); ++i) {
    const int v = escape_at(path, i);
    if (v >= 0 && v != '%' && v != '/' && v != '+') {
      if (!replaced) {
        decoded.reserve(path.size());
        decoded.assign(path.substr(0, i));
        replaced = true;
      }
      decoded.push_back(static_cast<char>(v));
      i += 2;
    } else if (replaced) {
      decoded.push_back(path[i]);
    }
  }
  if (!replaced) return path;
  storage = utf8_lossy(decoded);
  return storage;
}

std::string SegmentRejection::message() const {
  switch (kind) {
    case Kind::starts_with: return std::string("segment started with invalid character: ('") + character + "')";
    case Kind::contains: return std::string("segment contained invalid character ('") + character + "')";
    case Kind::ends_with: return std::string("segment ended with invalid character: ('") + character + "')";
    case Kind::invalid_utf8: break;
  }
  return "path is not a valid UTF-8 string after percent-decoding";
}

std::optional<SegmentRejection> append_segments(std::string_view remainder, std::string& out) {
  using Kind = SegmentRejection::Kind;
  if (!needs_decoding_or_check(remainder)) return walk_segments(remainder, out);
  // Without a "%" the decoded text is the remainder itself and no "/" can appear from an escape.
  if (!has_percent(remainder)) {
    if (!is_valid_utf8(remainder)) return SegmentRejection{Kind::invalid_utf8, 0};
    return walk_segments(remainder, out);
  }
  const std::string decoded = percent_decode(remainder);
  if (!is_valid_utf8(decoded)) return SegmentRejection{Kind::invalid_utf8, 0};
  // Decoding never removes a "/", so a different segment count means an escape became one.
  if (std::count(decoded.begin(), decoded.end(), '/') != std::count(remainder.begin(), remainder.end(), '/')) {
    return SegmentRejection{Kind::contains, '/'};
  }
  return walk_segments(decoded, out);
}

}  // namespace postern::http
