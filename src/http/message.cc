#include "http/message.h"

#include <algorithm>

namespace postern::http {

void Response::set_header(std::string_view lower_name, std::string value) {
  remove_header(lower_name);
  headers.push_back(Header{lower_name, std::move(value)});
}

const std::string* Response::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return &h.value;
  }
  return nullptr;
}

void Response::remove_header(std::string_view lower_name) {
  std::erase_if(headers, [&](const Header& h) { return h.name == lower_name; });
}

Response text_response(uint16_t status, std::string message) {
  Response r;
  r.status = status;
  r.headers.push_back(Header{"content-type", "text/plain; charset=utf-8"});
  r.body = Body::text(std::move(message));
  return r;
}

}  // namespace postern::http
