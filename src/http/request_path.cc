#include "http/request_path.h"

#include <algorithm>
#include <cstring>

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

bool has_percent(std::string_view text) { return std::memchr(text.data(), '%', text.size()) != nullptr; }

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

// Appends the kept segments of an already decoded text to out, behind out's first `top` bytes.
std::optional<SegmentRejection> walk_segments(std::string_view text, std::string& out) {
  using Kind = SegmentRejection::Kind;
  const size_t top = out.size();
  size_t read = 0;
  while (read <= text.size()) {
    const size_t slash = std::min(text.find('/', read), text.size());
    const std::string_view segment = text.substr(read, slash - read);
    read = slash + 1;
    if (segment == "..") {
      const size_t cut = std::string_view(out).substr(top).rfind('/');
      out.resize(cut == std::string_view::npos ? top : top + cut);
      continue;
    }
    if (segment.empty()) continue;
    if (segment.front() == '.' || segment.front() == '*') return SegmentRejection{Kind::starts_with, segment.front()};
    if (segment.back() == ':' || segment.back() == '<' || segment.back() == '>') {
      return SegmentRejection{Kind::ends_with, segment.back()};
    }
    if (out.size() != top) out += '/';
    out += segment;
  }
  return std::nullopt;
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
