#include "static/static_tree.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "http/request_path.h"
#include "http/status.h"
#include "runtime/fd.h"
#include "static/file_responder.h"

namespace postern::static_content {

bool is_resource_shortage(const runtime::Error& error) {
  const int number = error.number();
  return number == EMFILE || number == ENFILE || number == ENOMEM;
}

namespace {
// The same bare 404 as for a path that no route takes.
http::Response not_found() { return http::empty_response(http::status::not_found); }

http::Response directory_answer() {
  return http::text_response(http::status::not_found, "unable to render directory without index file");
}
}  // namespace

StaticTree::StaticTree(std::string base) : base_(std::move(base)), target_(base_) {
  if (!base_.empty()) target_ += '/';
  target_prefix_ = target_.size();
}

StaticTree StaticTree::create(std::string_view directory) {
  const std::string path(directory);
  char resolved[PATH_MAX];
  std::string base;
  if (::realpath(path.c_str(), resolved) != nullptr) base = resolved;
  return StaticTree(std::move(base));
}

http::Response StaticTree::handle(const http::Request& request, std::string_view remainder) const {
  if (request.method != "GET" && request.method != "HEAD") {
    return http::text_response(http::status::method_not_allowed, "Request did not meet this resource's requirements.");
  }
  std::string& target = target_;
  target.resize(target_prefix_);
  if (auto rejection = http::append_segments(remainder, target))
    return http::text_response(http::status::bad_request, rejection->message());
  // An unresolved base serves nothing: a relative lookup would publish the working directory.
  if (base_.empty()) return not_found();
  // A decoded NUL would cut the C path short and name another file.
  if (std::memchr(target.data() + base_.size(), '\0', target.size() - base_.size()) != nullptr) {
    return not_found();
  }

  // open(2) and stat(2) fail for exactly the targets that do not resolve (missing entry,
  // non-directory component, no search permission, link loop), so no separate realpath pass.
  // O_NONBLOCK keeps a FIFO from stalling the worker; regular files ignore it.
  auto file = runtime::Fd::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file) {
    auto prepared = FileResponder::prepare_file(std::move(*file), target);
    if (prepared && !prepared->is_directory) return FileResponder::respond(std::move(*prepared), request, validators_);
    if (prepared) return directory_answer();
    if (is_resource_shortage(prepared.error())) return http::empty_response(http::status::service_unavailable);
  } else if (is_resource_shortage(file.error())) {
    return http::empty_response(http::status::service_unavailable);
  }
  // Not opened or not prepared; a directory (an unreadable one, or the base itself, which has
  // no final component) still gets the directory answer.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return directory_answer();
  return not_found();
}

}  // namespace postern::static_content
