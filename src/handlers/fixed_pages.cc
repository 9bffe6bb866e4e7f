/*
 * Answers a request with one file named by the caller: a failed open becomes the error's response,
 * and an opened file goes to FileResponder together with the request and the caller's memo. Both
 * page functions take this same path.
 */
#include "handlers/fixed_pages.h"

#include "static/file_responder.h"

namespace postern::handlers {

namespace {

http::Response serve_file(const http::Request& request, std::string_view file,
                          static_content::ValidatorsMemo& validators) {
  using static_content::FileResponder;
  auto prepared = FileResponder::open_file(file);
  if (!prepared) return FileResponder::failure_response(prepared.error());
  // The opened file is moved into the responder, so `prepared` must not be used after this.
  return FileResponder::respond(std::move(*prepared), request, validators);
}

}  // namespace

http::Response index(const http::Request& request, std::string_view file, static_content::ValidatorsMemo& validators) {
  return serve_file(request, file, validators);
}

http::Response favicon(const http::Request& request, std::string_view file,
                       static_content::ValidatorsMemo& validators) {
  return serve_file(request, file, validators);
}

}  // namespace postern::handlers
