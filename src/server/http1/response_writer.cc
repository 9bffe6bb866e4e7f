/*
 * Appends the head of an HTTP/1 response to an output string and decides whether body bytes follow
 * it. An upper bound of the head's size is computed first, so the string is grown once, filled
 * through a raw pointer and cut to the written length at the end. Length and connection lines come
 * from the body kind and the context, so the application's own are dropped, save content-length on
 * a 304.
 */
#include "server/http1/response_writer.h"

#include <charconv>
#include <cstring>

#include "http/status.h"

namespace postern::server::http1 {

namespace {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Response field names are meant to be lower case already; compare without assuming it.
bool name_is(std::string_view name, std::string_view lower_word) {
  if (name.size() != lower_word.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Only `name` is folded, so `lower_word` must be passed in lower case.
    if (lower(name[i]) != lower_word[i]) return false;
  }
  return true;
}

bool has_no_content_status(uint16_t status) { return (status >= 100 && status < 200) || status == 204; }

// Kinds of response field that the layer treats specially, found by length first since
// almost every field is none of them.
enum class FieldRole : uint8_t { plain, date, content_length, dropped };

// A new special name needs a case for its exact length, or it passes as plain.
FieldRole role_of(std::string_view name) {
  switch (name.size()) {
    case 4: return name_is(name, "date") ? FieldRole::date : FieldRole::plain;
    case 10: return name_is(name, "connection") ? FieldRole::dropped : FieldRole::plain;
    case 14: return name_is(name, "content-length") ? FieldRole::content_length : FieldRole::plain;
    case 17: return name_is(name, "transfer-encoding") ? FieldRole::dropped : FieldRole::plain;
    default: return FieldRole::plain;
  }
}

// Appends by copying into space reserved once for the whole head.
class HeadBuilder {
 public:
  // Bytes already in `out` stay in front. While the builder lives nothing else may resize `out`,
  // since `at_` points into its storage.
  HeadBuilder(std::string& out, size_t most) : out_(out), start_(out.size()) {
    out_.resize(start_ + most);
    at_ = out_.data() + start_;
  }
  ~HeadBuilder() { out_.resize(static_cast<size_t>(at_ - out_.data())); }

  // Does not check for room: everything put together must stay within `most`.
  void put(std::string_view bytes) {
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  void put_lower(std::string_view bytes) {
    for (char c : bytes) *at_++ = lower(c);
  }
  // The largest uint64_t has 20 digits, so the conversion always fits its range.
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
  const std::string_view reason = response.reason ? std::string_view(*response.reason) : http::reason_phrase(status);
  // Fixed lines take at most 128 bytes; each field adds its name, value and 4 bytes.
  size_t most = 128 + reason.size() + date.size();
  for (const auto& field : response.headers) most += field.name.size() + field.value.size() + 4;
  // The fixed text needs at most 87 bytes: version 9, code 4, line end 2, content-length 38,
  // connection 24, date 8, final line end 2. A new fixed line must fit in what is left of the 128.
  HeadBuilder head(out, most);

  head.put(context.version == http::Version::http_1_0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  const char code[4] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                        static_cast<char>('0' + status % 10), ' '};
  head.put({code, sizeof code});
  head.put(reason);
  head.put("\r\n");

  const bool no_content = has_no_content_status(status);
  const bool not_modified = status == 304;
  if (!no_content && !not_modified) {
    switch (response.body.kind) {
      case http::Body::Kind::none:
        break;
      case http::Body::Kind::empty:
        head.put("content-length: 0\r\n");
        break;
      case http::Body::Kind::bytes:
      case http::Body::Kind::stream:
        head.put("content-length: ");
        head.put_decimal(response.body.length());
        head.put("\r\n");
        break;
    }
  }

  switch (context.mode) {
    case ConnectionMode::upgrade:
      head.put("connection: upgrade\r\n");
      break;
    case ConnectionMode::keep_alive:
      // HTTP/1.0 closes by default and 1.1 persists, so only a departure from the version's
      // default is written.
      if (context.version == http::Version::http_1_0) head.put("connection: keep-alive\r\n");
      break;
    case ConnectionMode::close:
      if (context.version == http::Version::http_1_1) head.put("connection: close\r\n");
      break;
  }

  bool own_date = false;
  for (const auto& field : response.headers) {
    switch (role_of(field.name)) {
      case FieldRole::dropped: continue;
      case FieldRole::content_length:
        // A 304 got no length line above, so the application's value passes through; elsewhere it
        // would duplicate or contradict the computed one.
        if (!not_modified) continue;
        break;
      case FieldRole::date: own_date = true; break;
      case FieldRole::plain: break;
    }
    head.put_lower(field.name);
    head.put(": ");
    head.put(field.value);
    head.put("\r\n");
  }

  if (!own_date) {
    head.put("date: ");
    head.put(date);
    head.put("\r\n");
  }
  head.put("\r\n");
}

bool sends_body(const http::Response& response, const ResponseContext& context) {
  // A HEAD answer with a 5-byte body still announces content-length: 5, yet sends none of it.
  if (context.is_head || has_no_content_status(response.status) || response.status == 304) return false;
  return response.body.kind == http::Body::Kind::bytes || response.body.kind == http::Body::Kind::stream;
}

}  // namespace postern::server::http1
