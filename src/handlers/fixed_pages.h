#pragma once

#include <string_view>

#include "http/message.h"

namespace postern::handlers {

/// Opens the page file anew and answers with it, or with the failed-open response.
http::Response index(const http::Request& request, std::string_view file);

/// Opens the icon file anew and answers with it, or with the failed-open response.
http::Response favicon(const http::Request& request, std::string_view file);

}  // namespace postern::handlers
