#pragma once

#include <string>
#include <string_view>

#include "http/message.h"
#include "http1/request_head_parser.h"

namespace postern::http1 {

/// What the head of one response depends on besides the response itself.
struct ResponseContext {
  http::Version version = http::Version::http_1_1;
  ConnectionMode mode = ConnectionMode::close;
  bool omit_body = false;  // the method is HEAD: no body follows the head
};

/// Appends the response head to out: status line, length line, connection line, the
/// response's own fields with lower-case names, the date line (unless the response has
/// its own date field) and the empty line. `date` is the 29-byte IMF-fixdate text.
/// Every 1xx status (not only 100-102) gets no length line. Codes above 999 are a caller
/// fault and lose their leading digits.
void write_head(std::string& out, const http::Response& response, const ResponseContext& context,
                std::string_view date);

/// Whether the body is written for this response: only a bytes or stream body, and never
/// for HEAD, 1xx, 204 or 304.
bool sends_body(const http::Response& response, const ResponseContext& context);

/// The 25 bytes written before the application is called for Expect: 100-continue.
inline constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace postern::http1
