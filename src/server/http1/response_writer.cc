#include "server/http1/response_writer.h"

#include <charconv>

#include "http/status.h"

namespace postern::server::http1 {

namespace {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Response field names are meant to be lower case already; compare without assuming it.
bool name_is(std::string_view name, std::string_view lower_word) {
  if (name.size() != lower_word.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (lower(name[i]) != lower_word[i]) return false;
  }
  return true;
}

bool has_no_content_status(uint16_t status) { return (status >= 100 && status < 200) || status == 204; }

void append_decimal(std::string& out, uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

void write_head(std::string& out, const http::Response& response, const ResponseContext& context,
                std::string_view date) {
  const uint16_t status = response.status;
  out.append(context.version == http::Version::http_1_0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  const char code[4] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                        static_cast<char>('0' + status % 10), ' '};
  out.append(code, sizeof code);
  out.append(response.reason ? std::string_view(*response.reason) : http::reason_phrase(status));
  out.append("\r\n");

  const bool no_content = has_no_content_status(status);
  const bool not_modified = status == 304;
  if (!no_content && !not_modified) {
    switch (response.body.kind) {
      case http::Body::Kind::none:
        break;
      case http::Body::Kind::empty:
        out.append("content-length: 0\r\n");
        break;
      case http::Body::Kind::bytes:
      case http::Body::Kind::stream:
        out.append("content-length: ");
        append_decimal(out, response.body.length());
        out.append("\r\n");
        break;
    }
  }

  switch (context.mode) {
    case ConnectionMode::upgrade:
      out.append("connection: upgrade\r\n");
      break;
    case ConnectionMode::keep_alive:
      if (context.version == http::Version::http_1_0) out.append("connection: keep-alive\r\n");
      break;
    case ConnectionMode::close:
      if (context.version == http::Version::http_1_1) out.append("connection: close\r\n");
      break;
  }

  bool own_date = false;
  for (const auto& field : response.headers) {
    const std::string_view name = field.name;
    if (name_is(name, "content-length")) {
      if (!not_modified) continue;
    } else if (name_is(name, "transfer-encoding") || name_is(name, "connection")) {
      continue;
    } else if (name_is(name, "date")) {
      own_date = true;
    }
    const size_t name_at = out.size();
    out.append(name);
    for (size_t i = name_at; i < out.size(); ++i) out[i] = lower(out[i]);
    out.append(": ");
    out.append(field.value);
    out.append("\r\n");
  }

  if (!own_date) {
    out.append("date: ");
    out.append(date);
    out.append("\r\n");
  }
  out.append("\r\n");
}

bool sends_body(const http::Response& response, const ResponseContext& context) {
  if (context.is_head || has_no_content_status(response.status) || response.status == 304) return false;
  return response.body.kind == http::Body::Kind::bytes || response.body.kind == http::Body::Kind::stream;
}

}  // namespace postern::server::http1
