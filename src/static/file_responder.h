#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "runtime/error.h"
#include "runtime/fd.h"

namespace postern::static_content {

/// Modification time of a file: seconds and nanoseconds since 1970-01-01T00:00:00Z.
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;

  bool operator==(const FileTime&) const = default;
};

class ValidatorsMemo;

/// One opened file, ready to be answered with; lives for one request.
struct PreparedFile {
  // Provided rather than defaulted, so that one built in place is not zero-filled first: every
  // member has its own initialiser.
  PreparedFile() {}

  runtime::Fd file;
  std::string_view content_type;  // the Content-Type value (static storage)
  std::string_view disposition;   // "inline" or "attachment"
  std::string filename;
  std::optional<std::string> extended_filename;
  bool plain_name = false;  // printable ASCII without '"' or '\\': the name is sent as it is
  uint64_t inode = 0;
  uint64_t size = 0;
  std::optional<FileTime> modified;
  bool is_directory = false;  // from the same fstat, for callers that refuse directories
};

/// Turns one file into one HTTP response.
class FileResponder {
 public:
  /// Opens path read-only with close-on-exec, then prepare_file.
  static runtime::Result<PreparedFile> open_file(std::string_view path);
  /// Name, content type, disposition and metadata of an open file; closes it on error.
  static runtime::Result<PreparedFile> prepare_file(runtime::Fd file, std::string_view path);
  /// The complete response for the request: validators, conditions, ranges, body. The memo,
  /// kept by the caller between requests, spares forming the validators again.
  static http::Response respond(PreparedFile&& file, const http::Request& request, ValidatorsMemo& validators);
  /// 404 / 403 / 500 with the error's display text as a text/plain body.
  static http::Response failure_response(const runtime::Error& error);

  /// The final component of a path ("b" for "a/b/", nothing for "a/.." or "/").
  static std::optional<std::string_view> final_component(std::string_view path);
  /// The extension of a file name: the bytes after its last "." unless that is its first byte.
  static std::optional<std::string_view> extension(std::string_view name);
};

}  // namespace postern::static_content
