#include "static/static_tree.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/percent_decode.h"
#include "runtime/fd.h"
#include "static/file_responder.h"

namespace postern::static_content {

std::string SegmentRejection::message() const {
  switch (kind) {
    case Kind::starts_with: return std::string("segment started with invalid character: ('") + character + "')";
    case Kind::contains: return std::string("segment contained invalid character ('") + character + "')";
    case Kind::ends_with: return std::string("segment ended with invalid character: ('") + character + "')";
    case Kind::invalid_utf8: break;
  }
  return "path is not a valid UTF-8 string after percent-decoding";
}

std::expected<std::string, SegmentRejection> segment_path(std::string_view remainder) {
  using Kind = SegmentRejection::Kind;
  std::string text = http::percent_decode(remainder);
  if (!http::is_valid_utf8(text)) return std::unexpected(SegmentRejection{Kind::invalid_utf8, 0});
  // Decoding never removes a "/", so a different segment count means an escape became one.
  if (std::count(text.begin(), text.end(), '/') != std::count(remainder.begin(), remainder.end(), '/')) {
    return std::unexpected(SegmentRejection{Kind::contains, '/'});
  }
  // The kept path is built in place: it never grows past the bytes already read.
  size_t kept = 0;
  size_t read = 0;
  while (read <= text.size()) {
    const size_t slash = std::min(text.find('/', read), text.size());
    const size_t begin = read;
    const size_t length = slash - begin;
    read = slash + 1;
    const std::string_view segment(text.data() + begin, length);
    if (segment == "..") {
      const size_t cut = std::string_view(text.data(), kept).rfind('/');
      kept = cut == std::string_view::npos ? 0 : cut;
      continue;
    }
    if (segment.empty()) continue;
    if (segment.front() == '.' || segment.front() == '*') {
      return std::unexpected(SegmentRejection{Kind::starts_with, segment.front()});
    }
    if (segment.back() == ':' || segment.back() == '<' || segment.back() == '>') {
      return std::unexpected(SegmentRejection{Kind::ends_with, segment.back()});
    }
    if (kept != 0) text[kept++] = '/';
    if (kept != begin) std::memmove(text.data() + kept, text.data() + begin, length);
    kept += length;
  }
  text.resize(kept);
  return text;
}

bool is_resource_shortage(const runtime::OsError& error) {
  const int number = error.number();
  return number == EMFILE || number == ENFILE || number == ENOMEM;
}

namespace {
http::Response directory_answer() { return http::text_response(404, "unable to render directory without index file"); }
}  // namespace

StaticTree StaticTree::create(std::string_view directory, Fallback fallback) {
  const std::string path(directory);
  char resolved[PATH_MAX];
  std::string base;
  if (::realpath(path.c_str(), resolved) != nullptr) base = resolved;
  return StaticTree(std::move(base), std::move(fallback));
}

http::Response StaticTree::handle(const http::Request& request, std::string_view remainder) const {
  if (request.method != "GET" && request.method != "HEAD") {
    return http::text_response(405, "Request did not meet this resource's requirements.");
  }
  auto relative = segment_path(remainder);
  if (!relative) return http::text_response(400, relative.error().message());

  std::string target;
  if (base_.empty()) {
    // The empty target names nothing.
    if (relative->empty()) return fallback_(request);
    target = std::move(*relative);
  } else {
    target.reserve(base_.size() + 1 + relative->size());
    target += base_;
    target += '/';
    target += *relative;
  }

  // A decoded NUL would cut the C path short and name another file.
  if (target.find('\0') != std::string::npos) return fallback_(request);

  // open(2) and stat(2) fail for exactly the targets that do not resolve (missing entry,
  // non-directory component, no search permission, link loop), so no separate realpath pass.
  // O_NONBLOCK keeps a FIFO from stalling the worker; regular files ignore it.
  auto file = runtime::Fd::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file) {
    auto prepared = FileResponder::prepare_file(std::move(*file), target, FileResponseOptions{});
    if (prepared && !prepared->is_directory) return FileResponder::respond(std::move(*prepared), request);
    if (prepared) return directory_answer();
    if (is_resource_shortage(prepared.error())) return http::empty_response(503);
  } else if (is_resource_shortage(file.error())) {
    return http::empty_response(503);
  }
  // Not opened or not prepared; a directory (an unreadable one, or the base itself, which has
  // no final component) still gets the directory answer.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return directory_answer();
  return fallback_(request);
}

}  // namespace postern::static_content
