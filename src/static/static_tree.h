#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/request_path.h"
#include "runtime/error.h"
#include "static/validators.h"

namespace postern::static_content {

using http::SegmentRejection;

/// True for failures that say nothing about the file (descriptors or memory ran out): they
/// are answered 503, so that no client or cache keeps a "not found" for a file that exists.
bool is_resource_shortage(const runtime::Error& error);

/// Serves the files below one directory under a URL prefix, GET and HEAD only.
class StaticTree {
 public:
  /// Resolves `directory` once with realpath(3); on failure the base is the empty path,
  /// nothing is reported, and every file target gets the not-found answer for the tree's life.
  static StaticTree create(std::string_view directory);

  /// remainder: the prepared path behind the mount prefix ("" for /web, "/a/b" for /web/a/b).
  http::Response handle(const http::Request& request, std::string_view remainder) const;

 private:
  explicit StaticTree(std::string base);
  std::string base_;
  // The tree is used by its worker's thread only, so it keeps state between requests: the
  // path of the request being answered, which always begins with the base and its "/" and
  // keeps its capacity for the next one, and the validators last formed.
  mutable std::string target_;
  size_t target_prefix_ = 0;
  mutable ValidatorsMemo validators_;
};

}  // namespace postern::static_content
