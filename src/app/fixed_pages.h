#pragma once

#include <string_view>

#include "http/message.h"
#include "static/validators.h"

namespace postern::app {

/// A page served from one fixed file ("/" and "/favicon.ico"): opens the file anew and
/// answers with it, or with the failed-open response. The memo, kept by the caller for its
/// page, holds the file's validators until the file changes.
http::Response handle_fixed_page(const http::Request& request, std::string_view file,
                                 static_content::ValidatorsMemo& validators);

}  // namespace postern::app
