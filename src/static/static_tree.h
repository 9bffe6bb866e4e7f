#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "runtime/os_error.h"

namespace postern::static_content {

/// Why a request path is refused; each kind has its own 400 body text.
struct SegmentRejection {
  enum class Kind : uint8_t { starts_with, contains, ends_with, invalid_utf8 };
  Kind kind = Kind::invalid_utf8;
  char character = 0;  // the offending character, for all kinds but invalid_utf8

  std::string message() const;
  bool operator==(const SegmentRejection&) const = default;
};

/// Percent-decodes the remainder behind the mount prefix and walks its segments: ".."
/// drops the last kept segment (never climbing above the top), empty segments vanish.
/// Returns the kept segments joined by "/" ("" for the top itself), or the first rejection.
std::expected<std::string, SegmentRejection> segment_path(std::string_view remainder);

/// True for failures that say nothing about the file (descriptors or memory ran out): they
/// are answered 503, so that no client or cache keeps a "not found" for a file that exists.
bool is_resource_shortage(const runtime::OsError& error);

/// The answer for requests the tree cannot serve (the route table's not-found answer).
using Fallback = std::function<http::Response(const http::Request&)>;

/// Serves the files below one directory under a URL prefix, GET and HEAD only.
class StaticTree {
 public:
  /// Resolves `directory` once with realpath(3); on failure the base is the empty path
  /// and nothing is reported.
  static StaticTree create(std::string_view directory, Fallback fallback);

  /// remainder: the prepared path behind the mount prefix ("" for /web, "/a/b" for /web/a/b).
  http::Response handle(const http::Request& request, std::string_view remainder) const;

  const std::string& base_directory() const { return base_; }

 private:
  StaticTree(std::string base, Fallback fallback) : base_(std::move(base)), fallback_(std::move(fallback)) {}
  std::string base_;
  Fallback fallback_;
};

}  // namespace postern::static_content
