#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "http/application.h"

namespace postern::app {

inline constexpr std::string_view default_web_root = "./web";

/// Builds one application: BasicAuth around the route table of "/web", "/" and
/// "/favicon.ico". Resolves web_root for the static tree now, on the calling thread.
std::unique_ptr<http::Handler> make_app(const std::shared_ptr<const auth::Credentials>& credentials,
                                        std::string_view web_root = default_web_root);

/// One line saying what "/web" serves: "serving " and the resolved directory, or why it could
/// not be resolved and what "/web" answers then. Resolves as each worker's tree does, once.
std::string describe_site(std::string_view web_root = default_web_root);

/// The factory each worker calls once on its own thread; shares only the read-only
/// credentials and web root between workers.
http::HandlerFactory make_app_factory(auth::Credentials credentials,
                                      std::string web_root = std::string(default_web_root));

}  // namespace postern::app
