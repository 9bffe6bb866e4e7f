#include "http1/response_writer.h"

#include <charconv>

#include "http/status.h"
#include "http/text.h"

namespace postern::http1 {

namespace {

// 1xx, 204 and 304 never carry a body: the head gets no length line from the layer, and
// no body bytes follow it.
bool has_bodiless_status(uint16_t status) {
  return http::status::is_informational(status) || status == http::status::no_content ||
         status == http::status::not_modified;
}

// Appends by copying into space reserved once for the whole head.
class HeadBuilder {
 public:
  HeadBuilder(std::string& out, size_t most) : out_(out), start_(out.size()) {
    out_.resize(start_ + most);
    at_ = out_.data() + start_;
  }
  ~HeadBuilder() { out_.resize(static_cast<size_t>(at_ - out_.data())); }

  void put(std::string_view bytes) { at_ = http::put_bytes(at_, bytes); }
  void put_decimal(uint64_t n) { at_ = std::to_chars(at_, at_ + 20, n).ptr; }

 private:
  std::string& out_;
  size_t start_;
  char* at_;
};

}  // namespace

void write_head(std::string& out, const http::Response& response, const ResponseContext& context,
                std::string_view date) {
  const uint16_t status = response.status;
  const std::string_view reason = http::reason_phrase(status);
  // Fixed lines take at most 128 bytes besides the reason, the date and the fields.
  size_t most = 128 + reason.size() + date.size();
  most += response.headers.wire().size();
  HeadBuilder head(out, most);

  head.put(context.version == http::Version::http_1_0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  const char code[4] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                        static_cast<char>('0' + status % 10), ' '};
  head.put({code, sizeof code});
  head.put(reason);
  head.put("\r\n");

  if (!has_bodiless_status(status)) {
    switch (response.body.kind) {
      case http::Body::Kind::none: break;
      case http::Body::Kind::empty: head.put("content-length: 0\r\n"); break;
      case http::Body::Kind::bytes:
      case http::Body::Kind::stream:
        head.put("content-length: ");
        head.put_decimal(response.body.length());
        head.put("\r\n");
        break;
    }
  }

  switch (context.mode) {
    case ConnectionMode::upgrade: head.put("connection: upgrade\r\n"); break;
    case ConnectionMode::keep_alive:
      if (context.version == http::Version::http_1_0) head.put("connection: keep-alive\r\n");
      break;
    case ConnectionMode::close:
      if (context.version == http::Version::http_1_1) head.put("connection: close\r\n");
      break;
  }

  const http::HeaderFields& fields = response.headers;
  using Role = http::HeaderFields::Role;
  const uint8_t roles = fields.roles();
  // A 304 keeps the response's own length line: it describes the representation it stands for.
  const bool not_modified = status == http::status::not_modified;
  if ((roles & (Role::framing | Role::content_length)) == 0) {
    head.put(fields.wire());
  } else {
    // The layer writes framing itself: the response's own framing fields are dropped.
    fields.for_each_line([&](std::string_view line) {
      const uint8_t role = http::HeaderFields::role_of(line.substr(0, line.find(':')));
      if ((role & Role::framing) || ((role & Role::content_length) && !not_modified)) return;
      head.put(line);
      head.put("\r\n");
    });
  }
  const bool own_date = (roles & Role::date) != 0;

  if (!own_date) {
    head.put("date: ");
    head.put(date);
    head.put("\r\n");
  }
  head.put("\r\n");
}

bool sends_body(const http::Response& response, const ResponseContext& context) {
  if (context.omit_body || has_bodiless_status(response.status)) return false;
  return response.body.kind == http::Body::Kind::bytes || response.body.kind == http::Body::Kind::stream;
}

}  // namespace postern::http1
