#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/request_path.h"
#include "runtime/os_error.h"

namespace postern::static_content {

using http::SegmentRejection;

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
  // The path of the request being answered, kept so its capacity serves the next one; a
  // tree is used by its worker's thread only.
  mutable std::string target_;
};

}  // namespace postern::static_content
