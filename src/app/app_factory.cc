/*
 * Puts a static tree and two fixed pages into a route table, then moves the table into the
 * BasicAuth gate that callers receive as their handler. Every make_app call creates its own tree,
 * table and memos, so handlers from one factory share just the credentials and the root path held
 * by its closure. describe_site stands apart and resolves the root by itself.
 */
#include "app/app_factory.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <utility>

#include "app/fixed_pages.h"
#include "app/route_table.h"
#include "auth/basic_auth.h"
#include "runtime/error.h"
#include "static/static_tree.h"

namespace postern::app {

std::unique_ptr<http::Handler> make_app(const std::shared_ptr<const auth::Credentials>& credentials,
                                        std::string_view web_root) {
  using static_content::StaticTree;
  using static_content::ValidatorsMemo;

  auto table = std::make_unique<RouteTable>();
  // clang-format off
  table->add(Entry{
      .pattern = "/web",
      .mode = MatchMode::prefix,
      .target = Mount{[tree = StaticTree::create(web_root)](const http::Request& request, std::string_view remainder) {
        // The capture built the tree while the table was being filled, so requests reuse it. For
        // "/web/a.css" the remainder is "/a.css"; for "/web" it is empty.
        return tree.handle(request, remainder);
      }},
  });
  // The guard sits on the route, so a refused method on "/" ends in 405. The memo lives in the
  // closure and lasts between requests, which is why the lambda is mutable.
  table->add(Entry{
      .pattern = "/",
      .mode = MatchMode::exact,
      .target = Resource{{Route{
          .guards = {MethodGuard{"GET"}},
          .handler = [file = std::string(web_root) + "/index.html", validators = ValidatorsMemo()](
                         const http::Request& request) mutable { return handle_fixed_page(request, file, validators); },
      }}},
  });
  // Here the guard sits on the entry, so a refused method skips the entry and ends in 404, as no
  // other pattern matches this path.
  table->add(Entry{
      .pattern = "/favicon.ico",
      .mode = MatchMode::exact,
      .guards = {MethodGuard{"GET"}},
      .target = Resource{{Route{
          .handler = [file = std::string(web_root) + "/favicon.ico", validators = ValidatorsMemo()](
                         const http::Request& request) mutable { return handle_fixed_page(request, file, validators); },
      }}},
  });
  // clang-format on

  return std::make_unique<auth::BasicAuth>(credentials, std::move(table));
}

std::string describe_site(std::string_view web_root) {
  const std::string path(web_root);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return "serving " + std::string(resolved);
  // Read straight after realpath fails, before another call can replace the last error.
  const std::string reason = runtime::Error::last().display();
  return path + " could not be resolved (" + reason +
         "): until a restart /web answers 405 to methods other than GET and HEAD, 400 to refused names and 404 to "
         "the rest; " +
         path + "/index.html and " + path + "/favicon.ico are looked for on each request";
}

http::HandlerFactory make_app_factory(auth::Credentials credentials, std::string web_root) {
  return
      [credentials = std::make_shared<const auth::Credentials>(std::move(credentials)),
       web_root = std::move(web_root)]() -> std::unique_ptr<http::Handler> { return make_app(credentials, web_root); };
}

}  // namespace postern::app
