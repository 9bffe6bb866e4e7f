#include "static/file_responder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>

#include "http/http_date.h"
#include "http/status.h"
#include "http/text.h"
#include "http/utf8.h"
#include "runtime/wall_clock.h"
#include "static/byte_range.h"
#include "static/content_disposition.h"
#include "static/content_type_table.h"
#include "static/file_chunk_reader.h"
#include "static/validators.h"

namespace postern::static_content {

namespace {
constexpr std::string_view octet_stream = "application/octet-stream";
// Comes out as "attachment" at compile time, as "octet-stream" is not among the shown application
// subtypes.
constexpr std::string_view octet_stream_disposition = disposition_for(octet_stream);

// The values are built in place and copied into the response's field text here. Each name is
// set once on a fresh response, so nothing needs replacing, and each is written in lower case.
void set_field(http::Response& response, std::string_view lower_name, std::string_view value) {
  response.headers.add_lower_case(lower_name, value);
}

// A Range without If-Range applies; with one, only while the file is the one it names.
bool range_may_apply(const http::Request& request, const Validators& validators) {
  const auto if_range = request.header("if-range");
  if (!if_range) return true;
  return if_range_holds(*if_range, validators, runtime::wall_clock_seconds());
}
}  // namespace

// Works backwards from the last slash: "a/b/./" loses an empty piece, then ".", and yields "b".
// "a/.." and "/" yield nothing. The result views the caller's path, which must outlive it.
std::optional<std::string_view> FileResponder::final_component(std::string_view path) {
  // Trailing "/" and "." pieces name the same entry, so they are skipped.
  while (!path.empty()) {
    const void* found = ::memrchr(path.data(), '/', path.size());
    const size_t slash =
        found ? static_cast<size_t>(static_cast<const char*>(found) - path.data()) : std::string_view::npos;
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
  // A leading dot starts no extension, so ".profile" has none; "a.tar.gz" gives "gz", and "a."
  // gives an empty one that describe_name treats as unknown.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

runtime::Result<PreparedFile> FileResponder::open_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        runtime::Error::own(runtime::ErrorKind::invalid_input, "file name contained an unexpected NUL byte"));
  }
  const std::string terminated(path);
  auto file = runtime::Fd::open(terminated.c_str(), O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(std::move(file.error()));
  return prepare_file(std::move(*file), path);
}

namespace {
// Name, content type and disposition from the name the file was opened under.
void describe_name(PreparedFile& prepared, std::string_view name) {
  // The common name goes into the response as it is, so none of the checks below apply.
  prepared.plain_name = is_plain_filename(name);
  // Declared out here because name may view it until the function ends.
  std::string lossy;
  if (!prepared.plain_name && !http::is_valid_utf8(name)) {
    lossy = http::utf8_lossy(name);
    name = lossy;
  }

  std::optional<ContentTypeTable::MediaType> media;
  if (const auto ext = FileResponder::extension(name); ext && !ext->empty()) media = ContentTypeTable::media_type(*ext);
  prepared.content_type = media ? media->content_type_value : octet_stream;
  prepared.disposition = media ? media->disposition : octet_stream_disposition;
  if (prepared.plain_name) {
    prepared.filename.assign(name);
    return;
  }
  prepared.filename = escape_filename_controls(name);
  // Takes the name without the control escapes, as write_content_disposition percent-encodes those
  // bytes itself. An ASCII name with a quote in it gets no extended form.
  if (http::has_non_ascii(name)) prepared.extended_filename = std::string(name);
}

// With one return, the result is built where the caller receives it and never moved.
runtime::Result<PreparedFile> describe(runtime::Fd file, std::string_view name, const struct stat& st) {
  runtime::Result<PreparedFile> result(std::in_place);
  PreparedFile& prepared = *result;
  describe_name(prepared, name);
  prepared.inode = st.st_ino;
  prepared.size = static_cast<uint64_t>(st.st_size);
  prepared.modified = FileTime{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  // O_RDONLY opens directories too, and respond() does not look at this flag, so the caller has
  // to.
  prepared.is_directory = S_ISDIR(st.st_mode);
  prepared.file = std::move(file);
  return result;
}
}  // namespace

runtime::Result<PreparedFile> FileResponder::prepare_file(runtime::Fd file, std::string_view path) {
  const auto component = final_component(path);
  if (!component) {
    return std::unexpected(runtime::Error::own(runtime::ErrorKind::invalid_input, "Provided path has no filename"));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(runtime::Error::last());
  return describe(std::move(file), *component, st);
}

namespace {
void add_content_disposition(http::Response& response, const PreparedFile& file) {
  char buffer[256];
  std::string large;
  char* out = buffer;
  const size_t capacity =
      content_disposition_capacity(file.disposition, file.filename, file.extended_filename, file.plain_name);
  if (capacity > sizeof buffer) {
    large.resize(capacity);
    out = large.data();
  }
  const size_t size =
      write_content_disposition(out, file.disposition, file.filename, file.extended_filename, file.plain_name);
  set_field(response, "content-disposition", {out, size});
}

// The file response proper. Every return is of `response`, so it is built in place.
http::Response file_response(PreparedFile& file, const http::Request& request, ValidatorsMemo& memo) {
  const Validators& validators = memo.of(file.inode, file.size, file.modified);
  const bool conditional = has_conditions(request);
  const bool precondition_failed = conditional && evaluate_preconditions(request, validators);
  const bool not_modified = conditional && evaluate_not_modified(request, validators);

  http::Response response;
  response.status = http::status::ok;
  set_field(response, "content-type", file.content_type);
  add_content_disposition(response, file);
  if (validators.last_modified) set_field(response, "last-modified", memo.last_modified_text());
  if (const auto etag = validators.etag()) set_field(response, "etag", *etag);
  set_field(response, "accept-ranges", "bytes");

  uint64_t offset = 0;
  uint64_t length = file.size;
  const auto range = conditional ? request.header("range") : std::nullopt;
  if (range && range_may_apply(request, validators)) {
    if (!http::is_visible_text(*range)) {
      response.status = http::status::bad_request;
      response.body = http::Body::empty();
      return response;
    }
    const auto ranges = parse_range(*range, file.size);
    if (!ranges) {
      char value[8 + 20];
      char* at = http::put_bytes(value, "bytes */");
      at = std::to_chars(at, std::end(value), file.size).ptr;
      set_field(response, "content-range", {value, static_cast<size_t>(at - value)});
      response.status = http::status::range_not_satisfiable;
      response.body = http::Body::empty();
      return response;
    }
    // An empty list selects nothing in particular: the whole file is sent as without Range.
    if (!ranges->empty()) {
      const ByteRange first = ranges->front();
      offset = first.start;
      length = first.length;
      if (request.has_header("accept-encoding")) set_field(response, "content-encoding", "identity");
      char value[6 + 3 * 20 + 2];
      char* at = http::put_bytes(value, "bytes ");
      at = std::to_chars(at, std::end(value), first.start).ptr;
      *at++ = '-';
      at = std::to_chars(at, std::end(value), first.start + first.length - 1).ptr;
      *at++ = '/';
      at = std::to_chars(at, std::end(value), file.size).ptr;
      set_field(response, "content-range", {value, static_cast<size_t>(at - value)});
    }
  }

  if (precondition_failed) {
    response.status = http::status::precondition_failed;
    response.body = http::Body::empty();
    return response;
  }
  if (not_modified) {
    response.status = http::status::not_modified;
    response.body = http::Body::none();
    return response;
  }
  if (offset != 0 || length != file.size) response.status = http::status::partial_content;
  if (length == 0) {
    response.body = http::Body::empty();
  } else {
    response.body =
        http::Body::streamed(std::make_unique<FileChunkReader>(std::move(file.file), offset, length), length);
  }
  return response;
}

}  // namespace

http::Response FileResponder::respond(PreparedFile&& file, const http::Request& request, ValidatorsMemo& validators) {
  // The disposition word and the encoded extended name are always sendable; the plain name may not be.
  if (!file.plain_name && !http::is_field_value(file.filename)) {
    return http::text_response(http::status::internal_server_error, "failed to parse header value");
  }
  return file_response(file, request, validators);
}

http::Response FileResponder::failure_response(const runtime::Error& error) {
  // Which errno values mean which kind is the error's own rule: only the kind is read here.
  uint16_t status = http::status::internal_server_error;
  if (error.kind() == runtime::ErrorKind::not_found) {
    status = http::status::not_found;
  } else if (error.kind() == runtime::ErrorKind::permission_denied) {
    status = http::status::forbidden;
  }
  return http::text_response(status, error.display());
}

}  // namespace postern::static_content
