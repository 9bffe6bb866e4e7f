/*
 * Serves a fixed file in two steps, opening and responding; a failed open skips the second,
 * leaving the caller's memo untouched.
 */
#include "app/fixed_pages.h"

#include "static/file_responder.h"

namespace postern::app {

http::Response handle_fixed_page(const http::Request& request, std::string_view file,
                                 static_content::ValidatorsMemo& validators) {
  using static_content::FileResponder;
  auto prepared = FileResponder::open_file(file);
  if (!prepared) return FileResponder::failure_response(prepared.error());
  return FileResponder::respond(std::move(*prepared), request, validators);
}

}  // namespace postern::app
