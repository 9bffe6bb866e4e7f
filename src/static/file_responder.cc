#include "static/file_responder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "http/percent_decode.h"
#include "static/byte_range.h"
#include "static/content_disposition.h"
#include "static/content_type_table.h"
#include "static/file_chunk_reader.h"
#include "static/validators.h"

namespace postern::static_content {

namespace {
constexpr std::string_view octet_stream = "application/octet-stream";

bool has_non_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

void append_decimal(std::string& out, uint64_t value) { out += std::to_string(value); }

// A Range without If-Range applies; with one, only while the file is the one it names.
bool range_may_apply(const http::Request& request, const Validators& validators) {
  const auto if_range = request.header("if-range");
  if (!if_range) return true;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return if_range_holds(*if_range, validators, now.tv_sec);
}
}  // namespace

std::optional<std::string_view> FileResponder::final_component(std::string_view path) {
  // Trailing "/" and "." pieces name the same entry, so they are skipped.
  while (!path.empty()) {
    const size_t slash = path.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!piece.empty() && piece != ".") {
      if (piece == "..") return std::nullopt;
      return piece;
    }
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return std::nullopt;
}

std::optional<std::string_view> FileResponder::extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view FileResponder::content_type_value(std::string_view content_type, bool add_utf8_charset) {
  // The six types that get a charset, each with its full value.
  static constexpr std::string_view with_charset[] = {
      "application/javascript; charset=utf-8", "text/html; charset=utf-8", "text/css; charset=utf-8",
      "text/plain; charset=utf-8",             "text/csv; charset=utf-8",  "text/tab-separated-values; charset=utf-8",
  };
  if (add_utf8_charset) {
    for (std::string_view value : with_charset) {
      if (value.size() == content_type.size() + 15 && value.starts_with(content_type)) return value;
    }
  }
  return content_type;
}

runtime::Result<PreparedFile> FileResponder::open_file(std::string_view path, FileResponseOptions options) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        runtime::OsError::custom(runtime::ErrorKind::invalid_input, "file name contained an unexpected NUL byte"));
  }
  const std::string terminated(path);
  auto file = runtime::Fd::open(terminated.c_str(), O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(std::move(file.error()));
  return prepare_file(std::move(*file), path, options);
}

runtime::Result<PreparedFile> FileResponder::prepare_file(runtime::Fd file, std::string_view path,
                                                          FileResponseOptions options) {
  const auto component = final_component(path);
  if (!component) {
    return std::unexpected(runtime::OsError::custom(runtime::ErrorKind::invalid_input, "Provided path has no filename"));
  }
  PreparedFile prepared;
  prepared.options = options;

  std::string lossy;
  std::string_view name = *component;
  if (!http::is_valid_utf8(name)) {
    lossy = http::utf8_lossy(name);
    name = lossy;
  }

  prepared.content_type = octet_stream;
  if (const auto ext = extension(name); ext && !ext->empty()) {
    if (const auto type = ContentTypeTable::preferred_type(*ext)) prepared.content_type = *type;
  }
  prepared.disposition = disposition_for(prepared.content_type);
  prepared.filename = escape_filename_controls(name);
  if (has_non_ascii(name)) prepared.extended_filename = std::string(name);

  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(runtime::OsError::last());
  prepared.inode = st.st_ino;
  prepared.size = static_cast<uint64_t>(st.st_size);
  prepared.modified = FileTime{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  prepared.is_directory = S_ISDIR(st.st_mode);
  prepared.file = std::move(file);
  return prepared;
}

http::Response FileResponder::respond(PreparedFile file, const http::Request& request) {
  const FileResponseOptions& options = file.options;
  const Validators validators = compute_validators(file.inode, file.size, file.modified, options);
  const bool precondition_failed = evaluate_preconditions(request, validators);
  const bool not_modified = evaluate_not_modified(request, validators);

  http::Response response;
  response.status = 200;
  response.headers.reserve(8);
  response.set_header("content-type", std::string(content_type_value(file.content_type, options.add_utf8_charset)));
  if (options.send_content_disposition) {
    std::string value = content_disposition_value(file.disposition, file.filename, file.extended_filename);
    if (!is_sendable_header_value(value)) return http::text_response(500, "failed to parse header value");
    response.set_header("content-disposition", std::move(value));
  }
  if (validators.last_modified) response.set_header("last-modified", format_last_modified(*validators.last_modified));
  if (validators.etag) response.set_header("etag", *validators.etag);
  response.set_header("accept-ranges", "bytes");

  uint64_t offset = 0;
  uint64_t length = file.size;
  if (const auto range = request.header("range"); range && range_may_apply(request, validators)) {
    if (!is_visible_text(*range)) {
      response.status = 400;
      response.body = http::Body::empty();
      return response;
    }
    RangeOutcome outcome = parse_range(*range, file.size);
    if (outcome.kind != RangeOutcome::Kind::ranges) {
      std::string value = "bytes */";
      append_decimal(value, file.size);
      response.set_header("content-range", std::move(value));
      response.status = 416;
      response.body = http::Body::empty();
      return response;
    }
    // An empty list selects nothing in particular: the whole file is sent as without Range.
    if (!outcome.ranges.empty()) {
      const ByteRange first = outcome.ranges.front();
      offset = first.start;
      length = first.length;
      if (request.has_header("accept-encoding")) response.set_header("content-encoding", "identity");
      std::string value = "bytes ";
      append_decimal(value, first.start);
      value += '-';
      append_decimal(value, first.start + first.length - 1);
      value += '/';
      append_decimal(value, file.size);
      response.set_header("content-range", std::move(value));
    }
  }

  if (precondition_failed) {
    response.status = 412;
    response.body = http::Body::empty();
    return response;
  }
  if (not_modified) {
    response.status = 304;
    response.body = http::Body::none();
    return response;
  }
  if (offset != 0 || length != file.size) response.status = 206;
  if (length == 0) {
    response.body = http::Body::empty();
  } else {
    response.body = http::Body::streamed(std::make_unique<FileChunkReader>(std::move(file.file), offset, length), length);
  }
  return response;
}

http::Response FileResponder::failure_response(const runtime::OsError& error) {
  uint16_t status = 500;
  const int number = error.number();
  if (number == ENOENT || error.kind() == runtime::ErrorKind::not_found) {
    status = 404;
  } else if (number == EPERM || number == EACCES || error.kind() == runtime::ErrorKind::permission_denied) {
    status = 403;
  }
  return http::text_response(status, error.display());
}

}  // namespace postern::static_content
