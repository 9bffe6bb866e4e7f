#include "http1/response_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace postern::http1 {
namespace {

using http::Body;
using http::Response;
using http::Version;
using M = ConnectionMode;

constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string date_line = "date: " + std::string(date) + "\r\n";

Response make(uint16_t status, Body body, const std::vector<std::pair<std::string_view, std::string>>& headers = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  for (auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

TEST(ResponseWriter, HeadsAreByteExact) {
  struct Case {
    const char* name;
    Response response;
    ResponseContext context;
    std::string head;
    bool sends_body;
  };
  const ResponseContext get11{.version = Version::http_1_1, .mode = M::keep_alive};
  const ResponseContext head11{.version = Version::http_1_1, .mode = M::keep_alive, .omit_body = true};
  const ResponseContext close11{.version = Version::http_1_1, .mode = M::close};
  const ResponseContext close10{.version = Version::http_1_0, .mode = M::close};
  const ResponseContext keep10{.version = Version::http_1_0, .mode = M::keep_alive};
  const ResponseContext upgrade11{.version = Version::http_1_1, .mode = M::upgrade};
  const ResponseContext upgrade10{.version = Version::http_1_0, .mode = M::upgrade};

  // clang-format off
  Case cases[] = {
      {"200 with text body", make(200, Body::text("hello"), {{"content-type", "text/plain; charset=utf-8"}}), get11,
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-type: text/plain; charset=utf-8\r\n" + date_line + "\r\n",
       true},
      {"200 to HEAD announces the length", make(200, Body::text("hello"), {{"content-type", "text/html"}}), head11,
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-type: text/html\r\n" + date_line + "\r\n", false},
      {"200 stream of known length", make(200, Body::streamed(nullptr, 70000)), get11,
       "HTTP/1.1 200 OK\r\ncontent-length: 70000\r\n" + date_line + "\r\n", true},
      {"200 largest length", make(200, Body::streamed(nullptr, UINT64_MAX)), get11,
       "HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551615\r\n" + date_line + "\r\n", true},
      {"200 with no body has no length line", make(200, Body::none()), get11,
       "HTTP/1.1 200 OK\r\n" + date_line + "\r\n", false},
      {"own length and encoding fields dropped", make(200, Body::text("abc"), {{"content-length", "99"}, {"transfer-encoding", "chunked"}}), get11,
       "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n" + date_line + "\r\n", true},
      {"own connection field dropped", make(200, Body::empty(), {{"connection", "keep-alive"}, {"Connection", "x"}}), close11,
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n" + date_line + "\r\n", false},
      {"204 drops length fields", make(204, Body::empty(), {{"content-length", "0"}, {"transfer-encoding", "chunked"}, {"x-a", "b"}}), get11,
       "HTTP/1.1 204 No Content\r\nx-a: b\r\n" + date_line + "\r\n", false},
      {"304 keeps own content-length", make(304, Body::none(), {{"etag", "\"e1\""}, {"content-length", "1234"}, {"transfer-encoding", "chunked"}}), get11,
       "HTTP/1.1 304 Not Modified\r\netag: \"e1\"\r\ncontent-length: 1234\r\n" + date_line + "\r\n", false},
      {"304 computes no length", make(304, Body::text("abc")), get11,
       "HTTP/1.1 304 Not Modified\r\n" + date_line + "\r\n", false},
      {"401 challenge on close", make(401, Body::empty(), {{"www-authenticate", "Basic realm=\"Restricted Area\""}}), close11,
       "HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\nconnection: close\r\nwww-authenticate: Basic realm=\"Restricted Area\"\r\n" + date_line + "\r\n",
       false},
      {"404 on 1.0 close has no connection line", make(404, Body::empty()), close10,
       "HTTP/1.0 404 Not Found\r\ncontent-length: 0\r\n" + date_line + "\r\n", false},
      {"404 to HEAD on 1.0 keep-alive", make(404, Body::text("gone")), {.version = Version::http_1_0, .mode = M::keep_alive, .omit_body = true},
       "HTTP/1.0 404 Not Found\r\ncontent-length: 4\r\nconnection: keep-alive\r\n" + date_line + "\r\n", false},
      {"1.0 keep-alive", make(200, Body::empty()), keep10,
       "HTTP/1.0 200 OK\r\ncontent-length: 0\r\nconnection: keep-alive\r\n" + date_line + "\r\n", false},
      {"1.1 upgrade", make(200, Body::empty()), upgrade11,
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: upgrade\r\n" + date_line + "\r\n", false},
      {"1.0 upgrade", make(200, Body::empty()), upgrade10,
       "HTTP/1.0 200 OK\r\ncontent-length: 0\r\nconnection: upgrade\r\n" + date_line + "\r\n", false},
      {"408 before any request", make(408, Body::empty()), ResponseContext{},
       "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n" + date_line + "\r\n", false},
      {"101 has no length line", make(101, Body::empty(), {{"upgrade", "websocket"}, {"content-length", "0"}}), upgrade11,
       "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n" + date_line + "\r\n", false},
      {"103 has no length line", make(103, Body::empty()), get11,
       "HTTP/1.1 103 Early Hints\r\n" + date_line + "\r\n", false},
      {"own date field, any case", make(200, Body::empty(), {{"Date", "Mon, 01 Jan 2001 00:00:00 GMT"}}), get11,
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: Mon, 01 Jan 2001 00:00:00 GMT\r\n\r\n", false},
      {"names lowered, values byte for byte", make(200, Body::empty(), {{"X-Custom-Name", "MiXeD \xc3\xa9"}}), get11,
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nx-custom-name: MiXeD \xc3\xa9\r\n" + date_line + "\r\n", false},
      {"repeated fields in order", make(200, Body::empty(), {{"set-cookie", "a=1"}, {"vary", "x"}, {"set-cookie", "b=2"}}), get11,
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nset-cookie: a=1\r\nvary: x\r\nset-cookie: b=2\r\n" + date_line + "\r\n", false},
      {"unknown status", make(599, Body::empty()), get11,
       "HTTP/1.1 599 <unknown status code>\r\ncontent-length: 0\r\n" + date_line + "\r\n", false},
      {"431 phrase", make(431, Body::empty()), close11,
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n" + date_line + "\r\n", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "previous bytes";
    write_head(out, c.response, c.context, date);
    EXPECT_EQ(out, "previous bytes" + c.head);
    EXPECT_EQ(sends_body(c.response, c.context), c.sends_body);
  }
}

}  // namespace
}  // namespace postern::http1
