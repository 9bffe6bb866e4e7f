#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postern::http {

// From request path to file path, in the order a request meets the rules:
//   1. prepare_path: the route table matches the path with every escape decoded except
//      those of "%", "/" and "+" (so "/web%2Fa" never reaches the tree);
//   2. append_segments: the tree decodes the rest of that path behind its mount fully,
//      refuses what is not UTF-8 or decoded into a "/", and walks the segments.
// A path without any "%" takes neither decoding step and is read once.

/// The path the route table matches. Each "%" with two hex digits (either case) becomes
/// its byte, except the escapes of "%", "/" and "+", which stay as written; produced bytes
/// are not rescanned. When nothing was replaced the result is `path` itself (no copy);
/// otherwise it is `storage`, with every invalid UTF-8 sequence replaced by U+FFFD.
std::string_view prepare_path(std::string_view path, std::string& storage);

/// Why a request path is refused; each kind has its own 400 body text.
struct SegmentRejection {
  enum class Kind : uint8_t { starts_with, contains, ends_with, invalid_utf8 };
  Kind kind = Kind::invalid_utf8;
  char character = 0;  // the offending character, for all kinds but invalid_utf8

  std::string message() const;
  bool operator==(const SegmentRejection&) const = default;
};

/// Appends to `out` the relative file path that a prepared remainder behind a mount names
/// ("" for the mount itself): every escape decoded; then ".." drops the last kept segment
/// (never climbing above the top), empty segments vanish, and a segment that starts with
/// "." or "*" or ends with ":", "<" or ">" is refused. On a rejection `out` is unspecified.
std::optional<SegmentRejection> append_segments(std::string_view remainder, std::string& out);

}  // namespace postern::http
