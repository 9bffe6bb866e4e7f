#pragma once

#include <string_view>

#include "http/message.h"

namespace postern::handlers {

inline constexpr std::string_view default_index_file = "./web/index.html";
inline constexpr std::string_view default_favicon_file = "./web/favicon.ico";

/// Opens the page file anew and answers with it, or with the failed-open response.
http::Response index(const http::Request& request, std::string_view file = default_index_file);

/// Opens the icon file anew and answers with it, or with the failed-open response.
http::Response favicon(const http::Request& request, std::string_view file = default_favicon_file);

}  // namespace postern::handlers
