// The HTTP/1 connection layer over real loopback sockets, around a canned application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "runtime/fault_injection.h"
#include "tests/support/loop_server.h"
#include "tests/support/raw_client.h"
#include "tests/support/tcp_table.h"

namespace postern {
namespace {

using namespace std::chrono_literals;
using testing::local_port;
using testing::LoopServer;
using testing::RawClient;

// Streams `total` bytes of 'x' in chunks of `chunk`, each produced on the blocking pool;
// with fail_after set, the stream fails once that many bytes were delivered.
class TestStream : public http::BodyStream {
 public:
  TestStream(uint64_t total, size_t chunk, uint64_t fail_after = UINT64_MAX)
      : left_(total), chunk_(chunk), fail_after_(fail_after) {}
  runtime::Task<runtime::Result<http::Chunk>> next() override {
    if (delivered_ >= fail_after_) co_return std::unexpected(runtime::Error::from_errno(EIO));
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, chunk_));
    // Taken on the loop thread, filled on the pool, as the file reader does.
    http::ChunkBuffer buffer = http::ChunkBuffer::pooled(n);
    co_await runtime::EventLoop::current()->blocking_pool().run([data = buffer.get(), n] {
      std::memset(data, 'x', n);
      return n;
    });
    left_ -= n;
    delivered_ += n;
    co_return http::Chunk{std::move(buffer), n};
  }

 private:
  uint64_t left_;
  size_t chunk_;
  uint64_t fail_after_;
  uint64_t delivered_ = 0;
};

// Answers by path: canned bodies, a streamed body, 204 and 304, the fields as received, and
// an echo of the method.
class CannedApp : public http::Handler {
 public:
  http::Response handle(const http::Request& request) override {
    std::string_view path = request.path;
    if (path == "/stream") {
      http::Response r;
      r.body = http::Body::streamed(std::make_unique<TestStream>(200000, 65536), 200000);
      return r;
    }
    if (path == "/broken") {
      http::Response r;
      r.body = http::Body::streamed(std::make_unique<TestStream>(200000, 65536, 65536), 200000);
      return r;
    }
    if (path == "/fields") {
      std::string text;
      for (const auto& f : request.fields) text.append(f.name).append(": ").append(f.value).append("\n");
      return http::text_response(200, text);
    }
    if (path == "/204") return http::empty_response(204);
    if (path == "/304") {
      http::Response r = http::empty_response(304);
      r.body = http::Body::none();
      r.headers.add("etag", "\"1\"");
      return r;
    }
    if (path == "/dated") {
      http::Response r = http::text_response(200, "d");
      r.headers.add("date", "Thu, 01 Jan 1970 00:00:00 GMT");
      return r;
    }
    return http::text_response(200, std::string(request.method) + " " + std::string(path));
  }
};

http::HandlerFactory canned() {
  return [] { return std::make_unique<CannedApp>(); };
}

http1::ServiceSettings quick_settings() {
  http1::ServiceSettings s;
  s.keep_alive_timeout = 600ms;
  s.head_timeout = 600ms;
  s.closing_timeout = 300ms;
  s.write_timeout = 2s;
  return s;
}

// True once the server's end of the connection from client_port is no longer established
// (closed, or gone after a reset), read from the kernel's socket table rather than guessed
// from a sleep: a loaded machine may take seconds to fill the buffers and stall.
bool server_side_left_established(uint16_t server_port, uint16_t client_port, std::chrono::milliseconds timeout) {
  return testing::wait_for_tcp_socket(server_port, client_port, timeout,
                                      [](const std::optional<testing::TcpSocketState>& server) {
                                        return !server || server->state != testing::tcp_established;
                                      });
}

// The response with its date line replaced, so it can be compared byte for byte.
std::string undated(const std::string& response) {
  static const std::regex date_line(
      "\r\ndate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(response, date_line, "\r\ndate: *\r\n");
}

// Each case checks the exact answer first and then what becomes of the connection. In these cases
// a connection field is expected in the answer only when the outcome differs from the default of
// the request's version: close for 1.1, keep-alive for 1.0.
TEST(Http1Connection, KeepAliveFollowsVersionAndConnectionField) {
  struct Case {
    const char* name;
    const char* request;
    const char* expected;  // undated
    bool stays_open;
  };
  // clang-format off
  const Case cases[] = {
      {"1.1 default keeps alive", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-length: 6\r\ncontent-type: text/plain; charset=utf-8\r\ndate: *\r\n\r\nGET /a", true},
      {"1.1 close", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-length: 6\r\nconnection: close\r\ncontent-type: text/plain; charset=utf-8\r\ndate: *\r\n\r\nGET /a",
       false},
      {"1.0 default closes", "GET /a HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-length: 6\r\ncontent-type: text/plain; charset=utf-8\r\ndate: *\r\n\r\nGET /a", false},
      {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-length: 6\r\nconnection: keep-alive\r\ncontent-type: text/plain; charset=utf-8\r\ndate: *\r\n\r\nGET /a",
       true},
      {"a list counts as absent", "GET /a HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-length: 6\r\ncontent-type: text/plain; charset=utf-8\r\ndate: *\r\n\r\nGET /a", true},
  };
  // clang-format on
  LoopServer server(canned(), quick_settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since the version and the keep-alive decision of one request
    // would affect the next.
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(undated(*response), c.expected);
    if (c.stays_open) {
      // A second answer on the same socket is the proof that it stayed open. The request is sent
      // as 1.1 even after the 1.0 case.
      ASSERT_TRUE(client.send("GET /b HTTP/1.1\r\n\r\n"));
      auto second = client.read_response();
      ASSERT_TRUE(second);
      EXPECT_TRUE(second->ends_with("GET /b"));
    } else {
      EXPECT_TRUE(client.closed_by_peer(2s));
    }
  }
}

// The HEAD request sits in the middle on purpose. If body bytes followed its head, they would
// stand in front of the third answer and the last check would fail.
TEST(Http1Connection, PipelinedRequestsInOneSegmentAreAnsweredInOrder) {
  LoopServer server(canned(), quick_settings());
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /one HTTP/1.1\r\n\r\nHEAD /two HTTP/1.1\r\n\r\nGET /three HTTP/1.1\r\n\r\n"));
  auto first = client.read_response();
  // The client must be told to stop at the blank line: the head announces 9 bytes, the length of
  // "HEAD /two", and none of them follow.
  auto second = client.read_response(/*head_only=*/true);
  auto third = client.read_response();
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(first->ends_with("GET /one"));
  EXPECT_EQ(undated(*second),
            "HTTP/1.1 200 OK\r\ncontent-length: 9\r\ncontent-type: text/plain; charset=utf-8\r\ndate: *\r\n\r\n");
  EXPECT_TRUE(third->ends_with("GET /three"));
}

// No body byte is sent until both answers have been read, so the final answer cannot depend on the
// body.
TEST(Http1Connection, ExpectContinueIsAnsweredBeforeTheResponse) {
  LoopServer server(canned(), quick_settings());
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = client.read_response(/*head_only=*/true);
  ASSERT_TRUE(interim);
  // Compared without undated, because the interim answer carries no fields at all, not even a
  // date.
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  auto final_answer = client.read_response();
  ASSERT_TRUE(final_answer);
  EXPECT_TRUE(final_answer->ends_with("POST /up"));
  // The unread body is discarded and the connection stays usable.
  ASSERT_TRUE(
      client.send("hello"
                  "GET /next HTTP/1.1\r\n\r\n"));
  // The five bytes of "hello" are exactly the announced length. Left unread in the stream, they
  // would run into the next request line as "helloGET".
  auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ends_with("GET /next"));
}

// Both bodies are made to look like requests. The first is the 22 bytes of "GET /smuggled
// HTTP/1.1"; the second is a chunk with an extension whose 5 data bytes are "GET /". If either
// were parsed as a head, the answers would no longer come out as /a, /b and /c.
TEST(Http1Connection, UnreadBodiesAreDiscardedWithoutDesynchronising) {
  LoopServer server(canned(), quick_settings());
  RawClient client(server.port());
  ASSERT_TRUE(
      client.send("POST /a HTTP/1.1\r\nContent-Length: 22\r\n\r\nGET /smuggled HTTP/1.1"
                  "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nGET /\r\n0\r\n\r\n"
                  "GET /c HTTP/1.1\r\n\r\n"));
  for (const char* expected : {"POST /a", "POST /b", "GET /c"}) {
    auto r = client.read_response();
    ASSERT_TRUE(r) << expected;
    EXPECT_TRUE(r->ends_with(expected)) << *r;
  }
}

TEST(Http1Connection, ChunkedBodyWithTrailerDropsTheConnection) {
  LoopServer server(canned(), quick_settings());
  RawClient client(server.port());
  // The zero-size chunk is followed by a field instead of the blank line that would end the body.
  ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n"));
  EXPECT_TRUE(client.closed_by_peer(2s));
  EXPECT_EQ(client.pending(), "") << "the answer not yet written is lost";
}

// The error answer follows the request before it on the connection: after a 1.0 keep-alive request
// it is written as HTTP/1.0 with "connection: keep-alive", after a 1.1 request it has no
// connection field, and with no earlier request it is HTTP/1.1 with "connection: close". The
// server closes in all of these cases.
TEST(Http1Connection, ProtocolErrorsAreQueuedBehindEarlierAnswersThenClose) {
  struct Case {
    const char* name;
    // A std::string and not a literal, because one case is built at run time.
    std::string bytes;
    const char* status_line;
    const char* connection_line;  // nullptr: none expected
  };
  std::string big_head = "GET / HTTP/1.1\r\n";
  // The whole head is only 881 bytes, so the 431 comes from the number of fields and not from
  // their size.
  for (int i = 0; i < 97; ++i) big_head += "X-" + std::to_string(i) + ": v\r\n";
  big_head += "\r\n";
  // clang-format off
  const Case cases[] = {
      {"malformed first head", "GET / HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request", "connection: close"},
      {"after a 1.0 keep-alive request", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nBAD\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "connection: keep-alive"},
      {"after a 1.1 request", "GET /a HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\nBad Field: 1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       nullptr},
      {"97 fields", big_head, "HTTP/1.1 431 Request Header Fields Too Large", "connection: close"},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 Bad Request", "connection: close"},
  };
  // clang-format on
  LoopServer server(canned(), quick_settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.bytes));
    // Returning before the time-out already needs the close; the text holds any earlier answer as
    // well as the error.
    std::string all = client.read_until_close(3s);
    size_t pos = all.find(c.status_line);
    ASSERT_NE(pos, std::string::npos) << all;
    // Cut at the error's status line, so that the fields of an earlier answer are not mistaken for
    // its own.
    std::string answer = all.substr(pos);
    EXPECT_NE(answer.find("\r\ncontent-length: 0\r\n"), std::string::npos);
    if (c.connection_line) {
      EXPECT_NE(answer.find(std::string("\r\n") + c.connection_line + "\r\n"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer.find("\r\nconnection:"), std::string::npos) << answer;
    }
    // The error has no body, so its blank line must be the end of everything received.
    EXPECT_TRUE(all.ends_with("\r\n\r\n")) << "the error answer is the last thing written";
  }
}

// The counterpart of the 97-field case: a single field whose value runs to 131072 bytes without a
// line end, so the head is refused for its size while still incomplete.
TEST(Http1Connection, HeadThatNeverCompletesIsTooLarge) {
  LoopServer server(canned(), quick_settings());
  RawClient client(server.port());
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(131072, 'a');
  // The result is not asserted, since the server may answer and close while bytes are still being
  // sent.
  client.send(head);
  std::string all = client.read_until_close(3s);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << all.substr(0, 80);
}

// Not one byte is sent, yet the connection gets an answer before it closes, unlike one that falls
// idle after a served request.
TEST(Http1Connection, SilentClientGets408AndIsClosed) {
  LoopServer server(canned(), quick_settings());
  RawClient client(server.port());
  auto start = std::chrono::steady_clock::now();
  std::string all = client.read_until_close(6s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(undated(all), "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\ndate: *\r\n\r\n");
  EXPECT_LT(elapsed, 600ms + 3s);  // slack for a loaded machine and sanitizer builds
  // The clock starts after the connection was made, and the loop notices deadlines in ticks, so
  // the measured time may fall short of 600 ms by a tick and a little more.
  EXPECT_GT(elapsed, 600ms - runtime::EventLoop::tick_interval - 50ms);
}

TEST(Http1Connection, IdleKeepAliveConnectionIsClosedSilently) {
  LoopServer server(canned(), quick_settings());
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.read_response());
  auto start = std::chrono::steady_clock::now();
  // The wait is far longer than keep_alive, so a slow machine does not fail the test; the upper
  // bound on elapsed is checked separately below.
  EXPECT_TRUE(client.closed_by_peer(6s));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(client.pending(), "") << "nothing is written when keep-alive runs out";
  EXPECT_LT(elapsed, 600ms + 3s);  // slack for a loaded machine
}

// Differs from the idle case only in the ten bytes of an unfinished head: once a request has
// begun, running out of time is answered with 408.
TEST(Http1Connection, StalledHeadOnAKeptAliveConnectionGets408) {
  LoopServer server(canned(), quick_settings());
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  ASSERT_TRUE(client.read_response());
  ASSERT_TRUE(client.send("GET /b HTT"));
  std::string all = client.read_until_close(3s);
  // The stalled head never got as far as its version, so the answer takes 1.0 from the request
  // before it.
  EXPECT_TRUE(all.starts_with("HTTP/1.0 408 Request Timeout\r\n")) << all;
}

// A head that stops short waits parked, holding only its bytes, and each piece that follows
// wakes it: wherever a head is cut, and whatever its size, it is read whole and in order.
TEST(Http1Connection, AHeadArrivingInPiecesIsReadWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;   // each read by the server before the next is sent
    std::vector<std::string> answers;  // the end of each answer's bytes
  };
  const std::string start = "GET /fields HTTP/1.1\r\nX-A: ";
  // A first piece of `bytes` bytes: the request line and the start of one long field.
  auto first = [&](size_t bytes) { return start + std::string(bytes - start.size(), 'a'); };
  auto field = [&](size_t bytes) { return "x-a: " + std::string(bytes - start.size(), 'a'); };
  // clang-format off
  const Case cases[] = {
      {"three pieces within the standard block", {first(3000), std::string(2000, 'a') + "\r\nX-B: b", "\r\n\r\n"},
       {field(5000) + "\nx-b: b\n"}},
      {"a line end cut between CR and LF", {"GET /fields HTTP/1.1\r\nX-A: 1\r", "\n\r", "\n"}, {"x-a: 1\n"}},
      {"stopping short of the block's end, the rest past it", {first(8100), std::string(6000, 'a') + "\r\n\r\n"},
       {field(14100) + "\n"}},
      {"filling the block exactly", {first(8192), std::string(100, 'a') + "\r\n\r\n"}, {field(8292) + "\n"}},
      {"past the block, then more", {first(20000), std::string(30000, 'a'), "\r\n\r\n"}, {field(50000) + "\n"}},
      {"the rest of a pipelined head after an answer", {"GET /a HTTP/1.1\r\n\r\nGET /fields HT", "TP/1.1\r\nX-B: b\r\n\r\n"},
       {"GET /a", "x-b: b\n"}},
  };
  // clang-format on
  auto settings = quick_settings();
  settings.head_timeout = 10s;  // the pieces, not the deadline, are under test
  LoopServer server(canned(), settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(client.send(piece));
      ASSERT_TRUE(testing::server_read_all(server.port(), client.fd(), 5s));
    }
    for (const auto& expected : c.answers) {
      auto answer = client.read_response();
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << answer->substr(0, 40);
      EXPECT_TRUE(answer->ends_with(expected)) << answer->substr(0, 200);
    }
  }
}

// After an answer in the same wake-up, the rest of a pipelined head or of an unread body
// comes under the head deadline: the connection cannot be held open by a partial send.
TEST(Http1Connection, WhatIsUnfinishedAfterAnAnswerEndsAtTheHeadDeadline) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* first;  // the end of the answer given
    const char* then;   // undated: what follows it before the close
  };
  // clang-format off
  const Case cases[] = {
      {"the rest of a pipelined head", "GET /a HTTP/1.1\r\n\r\nGET /b HTT", "GET /a",
       "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\ndate: *\r\n\r\n"},
      {"the rest of a body", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "POST /a", ""},
  };
  // clang-format on
  LoopServer server(canned(), quick_settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.bytes));
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ends_with(c.first)) << *answer;
    EXPECT_EQ(undated(client.read_until_close(6s)), c.then);
    EXPECT_TRUE(client.closed_by_peer(0ms)) << "still open long after the head deadline";
  }
}

// All four requests go out together, so a stray body byte after the HEAD, 204 or 304 answer would
// show up at the start of the next one.
TEST(Http1Connection, HeadAnnouncesTheLengthWithoutBodyBytes) {
  LoopServer server(canned(), quick_settings());
  RawClient client(server.port());
  ASSERT_TRUE(client.send(
      "HEAD /stream HTTP/1.1\r\n\r\nGET /204 HTTP/1.1\r\n\r\nGET /304 HTTP/1.1\r\n\r\nGET /dated HTTP/1.1\r\n\r\n"));
  auto head = client.read_response(true);
  auto no_content = client.read_response();
  auto not_modified = client.read_response();
  auto dated = client.read_response();
  ASSERT_TRUE(head && no_content && not_modified && dated);
  // The length is that of the whole stream. There is no content-type, because the handler sets
  // none for /stream.
  EXPECT_EQ(undated(*head), "HTTP/1.1 200 OK\r\ncontent-length: 200000\r\ndate: *\r\n\r\n");
  EXPECT_EQ(undated(*no_content), "HTTP/1.1 204 No Content\r\ndate: *\r\n\r\n");
  // Neither this answer nor the 204 has a content-length; both end at the blank line.
  EXPECT_EQ(undated(*not_modified), "HTTP/1.1 304 Not Modified\r\netag: \"1\"\r\ndate: *\r\n\r\n");
  // Compared without undated, so the handler's own date must be there unchanged and be the only
  // one.
  EXPECT_EQ(*dated,
            "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-type: text/plain; charset=utf-8\r\n"
            "date: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\nd");
}

TEST(Http1Connection, StreamedBodyArrivesWholeAndAFailingOneDropsTheConnection) {
  LoopServer server(canned(), quick_settings());
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\n\r\n"));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    // The 4 skips the blank line itself, leaving the size of the body alone.
    EXPECT_EQ(r->size() - (r->find("\r\n\r\n") + 4), 200000u);
  }
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /broken HTTP/1.1\r\n\r\n"));
    std::string all = client.read_until_close(3s);
    ASSERT_NE(all.find("\r\n\r\n"), std::string::npos);
    // One chunk of the stream got out before the failure. The head was already sent with 200000,
    // so closing early is the only way left to tell the client that the body is incomplete.
    EXPECT_EQ(all.size() - (all.find("\r\n\r\n") + 4), 65536u) << "cut short of the announced length";
  }
  // A new connection, to show that the failure cost only the one it happened on and the server
  // still answers.
  RawClient after(server.port());
  ASSERT_TRUE(after.send("GET /still HTTP/1.1\r\n\r\n"));
  auto r = after.read_response();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ends_with("GET /still"));
}

// The client ends its sending side right after two requests. The server sees the end of input
// while answers are still owed, and must write both before it closes.
TEST(Http1Connection, ClientHalfCloseStillGetsItsAnswers) {
  LoopServer server(canned(), quick_settings());
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\n\r\nGET /y HTTP/1.1\r\n\r\n"));
  client.shutdown_write();
  std::string all = client.read_until_close(3s);
  EXPECT_NE(all.find("GET /x"), std::string::npos);
  EXPECT_TRUE(all.ends_with("GET /y"));
}

TEST(Http1Connection, NonReadingClientIsDroppedAfterTheWriteTimeout) {
  auto settings = quick_settings();
  // Shorter than the usual 2 s, so that the stall is given up soon after the buffers fill.
  settings.write_timeout = 300ms;
  LoopServer server([] { return std::make_unique<CannedApp>(); }, settings);
  RawClient client(server.port());
  std::string requests;
  // The bodies add up to 40 * 200000 = 8000000 bytes, meant to be far more than the socket buffers
  // of both ends take in.
  for (int i = 0; i < 40; ++i) requests += "GET /stream HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client.send(requests));
  // Never read: the server fills the socket buffers, stalls, and gives up after its write time-out.
  EXPECT_TRUE(server_side_left_established(server.port(), local_port(client.fd()), 30s));
  // Reading starts only after the server has given up. Any earlier read would make room in the
  // buffers and let the stalled write go on.
  std::string all = client.read_until_close(20s);
  EXPECT_TRUE(client.closed_by_peer(0ms)) << "the connection ended";
  // The bodies alone would be 8000000 bytes, so any smaller total, heads included, proves that the
  // answers were cut off.
  EXPECT_LT(all.size(), 40u * 200000u) << all.size() << " reset=" << client.was_reset();
}

// Settings in which only `deadline` is short: a phase that ends at that length ran under it.
http1::ServiceSettings only_short(http1::Deadline deadline, std::chrono::milliseconds length) {
  http1::ServiceSettings s;
  s.head_timeout = s.keep_alive_timeout = s.write_timeout = s.closing_timeout = 30s;
  switch (deadline) {
    case http1::Deadline::head: s.head_timeout = length; break;
    case http1::Deadline::keep_alive: s.keep_alive_timeout = length; break;
    case http1::Deadline::write: s.write_timeout = length; break;
    case http1::Deadline::closing: s.closing_timeout = length; break;
  }
  return s;
}

// Sends one more byte of `text` at each call.
std::function<void(RawClient&)> drip(std::string text) {
  return [text = std::move(text), next = size_t{0}](RawClient& client) mutable {
    if (next < text.size()) client.send(std::string_view(text).substr(next++, 1));
  };
}

// The table above http1::Deadline, row by row: in each row only the phase's deadline is short,
// so the phase ending at that length shows which deadline ran and from when, and a client that
// goes on making progress (bytes sent, or taken) shows what restarts it. How it ends is read
// from the kernel's socket table: the server's FIN, and whether it still holds the socket then.
TEST(Http1Connection, EachPhaseRunsUnderItsOwnDeadline) {
  using Clock = std::chrono::steady_clock;
  enum class End : uint8_t {
    fin_then_drain,  // the FIN, the socket still held: a closing drain follows
    fin_and_close,   // the FIN with the socket closed: at once, no drain
    close,           // the socket closed (its FIN came at the phase's start)
  };
  struct Row {
    const char* phase;
    http1::Deadline deadline;
    std::chrono::milliseconds length;
    // Brings a connection opened at `opened` to the phase: returns an instant no later than
    // the phase's start.
    std::function<Clock::time_point(RawClient&, Clock::time_point opened)> enter;
    std::chrono::milliseconds quiet;           // from the start to the first progress
    std::function<void(RawClient&)> progress;  // one step every 100 ms; none: the client waits
    bool restarted;                            // by the progress: it goes on for twice the length
    End end;
    const char* then;  // undated: what the client receives once the phase is over; nullptr: not read
  };
  const std::string endless_field = "GET /a HTTP/1.1\r\nX-Long: " + std::string(1000, 'x');
  auto request = [](const char* bytes) {
    return [bytes](RawClient& client, Clock::time_point) {
      const auto start = Clock::now();
      EXPECT_TRUE(client.send(bytes));
      EXPECT_TRUE(client.read_response());
      return start;
    };
  };
  const char* timeout_408 = "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\ndate: *\r\n\r\n";
  // Four answers of 7 KiB, sent together when the next head is found unfinished.
  std::string fields;
  for (int i = 0; i < 4; ++i) fields += "GET /fields HTTP/1.1\r\nX-A: " + std::string(7000, 'a') + "\r\n\r\n";
  std::string streams;
  for (int i = 0; i < 400; ++i) streams += "GET /stream HTTP/1.1\r\n\r\n";  // 80 MB of answers
  // clang-format off
  Row rows[] = {
      {"the first head", http1::Deadline::head, 3s,
       [](RawClient&, Clock::time_point opened) { return opened; },
       2s, drip(endless_field), false, End::fin_then_drain, timeout_408},
      {"idle, for the next request", http1::Deadline::keep_alive, 1s,
       request("GET /a HTTP/1.1\r\n\r\n"), 0ms, nullptr, false, End::fin_and_close, ""},
      {"a later head", http1::Deadline::head, 1s,
       [](RawClient& client, Clock::time_point) {
         EXPECT_TRUE(client.send("GET /a HTTP/1.1\r\n\r\n"));
         EXPECT_TRUE(client.read_response());
         EXPECT_EQ(client.read_some(1500ms), "") << "the head deadline ran before the head's first byte";
         const auto start = Clock::now();
         EXPECT_TRUE(client.send("G"));
         return start;
       },
       0ms, drip(endless_field.substr(1)), false, End::fin_then_drain, timeout_408},
      {"a later head, behind answers not taken", http1::Deadline::head, 1s,
       [&fields](RawClient& client, Clock::time_point) {
         const auto start = Clock::now();
         EXPECT_TRUE(client.send(fields + "GET /a HT"));
         return start;
       },
       0ms, drip("TP/1.1\r\nX-Long: " + std::string(1000, 'x')), false, End::fin_and_close, nullptr},
      {"an unread body, discarded", http1::Deadline::head, 1s,
       request("POST /a HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nabc"), 0ms, drip(std::string(1000, 'b')), false,
       End::fin_and_close, ""},
      {"an answer being sent", http1::Deadline::write, 2s,
       [&streams](RawClient& client, Clock::time_point) {
         const auto start = Clock::now();
         EXPECT_TRUE(client.send(streams));
         return start;
       },
       0ms,
       [](RawClient& client) {  // 2 KiB: sending one 64 KiB chunk then lasts longer than the deadline
         char taken[2048];
         static_cast<void>(::recv(client.fd(), taken, sizeof taken, MSG_DONTWAIT));
       },
       true, End::fin_and_close, nullptr},
      {"the closing drain", http1::Deadline::closing, 1s,
       request("GET /a HTTP/1.1\r\nConnection: close\r\n\r\nX"), 0ms, drip(std::string(1000, 'y')), false, End::close,
       ""},
  };
  // clang-format on
  const auto tick = runtime::EventLoop::tick_interval;

  auto run = [&](Row& row) {
    SCOPED_TRACE(row.phase);
    // Small buffers on both ends: answers fill the connection in a few KiB, and a 64 KiB
    // chunk goes out in many writes.
    LoopServer server(canned(), only_short(row.deadline, row.length), 4096);
    const auto opened = Clock::now();
    RawClient client(server.port(), "127.0.0.1", 4096);
    ASSERT_TRUE(client.connected());
    const auto start = row.enter(client, opened);
    const uint16_t client_port = local_port(client.fd());
    const auto first_step = start + row.quiet;
    const auto hold_until = row.restarted ? start + 2 * row.length : start;
    const auto give_up = first_step + 2 * row.length + 10s;
    std::optional<Clock::time_point> ended;
    bool closed = false;
    for (auto next_step = first_step;;) {
      const auto socket = testing::tcp_socket(server.port(), client_port);
      const auto now = Clock::now();
      const bool over =
          row.end == End::close ? !socket || socket->inode == 0 : !socket || socket->state != testing::tcp_established;
      if (over) {
        ended = now;
        closed = !socket || socket->inode == 0;
        break;
      }
      if (now >= give_up) break;
      if (row.progress && now >= next_step && (!row.restarted || now < hold_until)) {
        row.progress(client);
        next_step = now + 100ms;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << "the phase never ended: its deadline did not run, or progress restarted it";
    const auto slack = tick + 50ms;  // deadlines run on the loop's cached clock
    if (row.restarted) {
      EXPECT_GE(*ended, hold_until) << "ended while the client made progress: nothing restarted the deadline";
    } else {
      EXPECT_GE(*ended - start, row.length - slack) << "the deadline started before the phase";
    }
    if (row.quiet > 0ms) {
      EXPECT_LT(*ended - first_step, row.length - slack) << "the deadline started at the first byte";
    }
    EXPECT_EQ(closed, row.end != End::fin_then_drain) << "whether the server had closed the socket as the phase ended";
    if (row.then) {
      EXPECT_EQ(undated(client.read_until_close(3s)), row.then);
    }
  };
  // The rows take seconds each: they run side by side, each on a server of its own.
  std::vector<std::thread> runners;
  for (Row& row : rows) runners.emplace_back(run, std::ref(row));
  for (auto& runner : runners) runner.join();
}

TEST(Http1Connection, FirstHeadTimeoutAtItsRealLength) {
  // No settings are passed, so the defaults apply instead of quick_settings.
  LoopServer server(canned());  // the real 5 s
  RawClient client(server.port());
  auto start = std::chrono::steady_clock::now();
  std::string all = client.read_until_close(10s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(all.starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  // Half a second of tolerance below the deadline, for the loop's ticks and a clock started after
  // connecting.
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LE(elapsed, 5000ms + 3s);  // the deadline, plus slack for a loaded machine
}

// Holds its loop on /hold until the test says so, then long enough for another
// connection's first-head deadline to pass while its loop could not look.
class HoldingApp : public http::Handler {
 public:
  // Shared between the test's thread and the server's loop thread, hence the atomics: the handler
  // sets holding, the test sets release.
  struct Gate {
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
  };
  // Keeps a reference, so the gate must outlive every handler; the test declares it before the
  // server for that reason.
  explicit HoldingApp(Gate& gate) : gate_(gate) {}
  http::Response handle(const http::Request& request) override {
    if (request.path == "/hold") {
      gate_.holding = true;
      // Sleeps on the loop thread itself, which stops that loop's reads and timers. Gives up after
      // about 10 s, so a test that fails before the release does not hang.
      for (int i = 0; i < 1000 && !gate_.release; ++i) std::this_thread::sleep_for(10ms);
      // Longer than the 2 s request_timeout the test sets, so a deadline that was pending at the
      // release has passed when the loop runs again.
      std::this_thread::sleep_for(2500ms);
    }
    return http::text_response(200, "held");
  }

 private:
  Gate& gate_;
};

TEST(Http1Connection, AFirstByteAndItsDeadlineInOneLoopTurnStillGive408) {
  HoldingApp::Gate gate;
  http1::ServiceSettings settings = quick_settings();
  settings.head_timeout = 2s;
  LoopServer server([&gate] { return std::make_unique<HoldingApp>(gate); }, settings);
  RawClient slow(server.port());  // accepted first, so parked before the hold begins
  RawClient holder(server.port());
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\n\r\n"));
  for (int i = 0; i < 1000 && !gate.holding; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(gate.holding);
  // The byte arrives while the loop is held; when it runs again, the byte and the expired
  // deadline are seen in the same turn.
  ASSERT_TRUE(slow.send("G"));
  gate.release = true;
  std::string all = slow.read_until_close(10s);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << "got: " << all;
  EXPECT_TRUE(holder.read_response());
}

// A stall (a stopped process, a paused machine, a handler that blocks) outlives the
// deadlines of connections whose requests reached the socket before them: when the loop
// runs again those are answered, not cut, and only connections that sent nothing time out.
TEST(Http1Connection, RequestsThatArrivedBeforeAStallOutlivedTheirDeadlinesAreAnswered) {
  HoldingApp::Gate gate;
  http1::ServiceSettings settings = quick_settings();
  settings.keep_alive_timeout = 2s;
  settings.head_timeout = 2s;
  LoopServer server([&gate] { return std::make_unique<HoldingApp>(gate); }, settings);
  // The holder's head is finished only once the others wait: so the hold starts while the
  // loop handles readiness, after which it looks at the expired deadlines at once. The
  // first halves are read before the round trips below are answered: accepted first, the
  // holder and `split` are served first.
  RawClient holder(server.port());
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\n"));
  RawClient split(server.port());  // the first half of its head before the hold, the rest during it
  ASSERT_TRUE(split.send("GET /split HTTP/1.1\r\n"));
  RawClient kept(server.port());    // keep-alive: its next request comes during the hold
  RawClient idle(server.port());    // keep-alive: sends nothing more
  RawClient fresh(server.port());   // its first head comes during the hold
  RawClient silent(server.port());  // sends nothing at all
  for (RawClient* client : {&kept, &idle}) {
    ASSERT_TRUE(client->send("GET /first HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client->read_response());
  }
  ASSERT_TRUE(holder.send("\r\n"));
  for (int i = 0; i < 1000 && !gate.holding; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(gate.holding);
  ASSERT_TRUE(kept.send("GET /next HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(fresh.send("GET /fresh HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(split.send("\r\n"));
  gate.release = true;

  struct Case {
    const char* name;
    RawClient& client;
  };
  for (const Case& c : {Case{"keep-alive", kept}, Case{"first head", fresh}, Case{"split first head", split}}) {
    auto response = c.client.read_response(false, 10s);
    ASSERT_TRUE(response) << c.name << ": no answer, reset=" << c.client.was_reset();
    EXPECT_TRUE(response->starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << *response;
  }
  EXPECT_EQ(idle.read_until_close(10s), "") << "an idle keep-alive connection closes without a word";
  EXPECT_FALSE(idle.was_reset());
  EXPECT_TRUE(silent.read_until_close(10s).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(holder.read_response());
  // The answered keep-alive connection waits for its next request under a fresh time-out.
  ASSERT_TRUE(kept.send("GET /after HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(kept.read_response());
}

// A fault while a connection times out ends that connection alone, as one while it serves
// requests does: the report names the thread, and the loop goes on serving the others.
TEST(Http1Connection, AFaultInATimeOutEndsOnlyThatConnection) {
  LoopServer server(canned(), quick_settings());
  ::testing::internal::CaptureStderr();
  runtime::fault_injection::arm("connection time-out");
  RawClient silent(server.port());
  const std::string got = silent.read_until_close(10s);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "") << "the 408 was written although its time-out failed";
  EXPECT_TRUE(silent.closed_by_peer(0ms));
  EXPECT_TRUE(report.starts_with("fatal: thread '") && report.ends_with("': injected fault at connection time-out\n"))
      << report;
  RawClient next(server.port());
  ASSERT_TRUE(next.send("GET /x HTTP/1.1\r\n\r\n"));
  auto answer = next.read_response();
  ASSERT_TRUE(answer) << "the loop stopped serving after the fault";
  EXPECT_TRUE(answer->ends_with("GET /x"));
}

}  // namespace
}  // namespace postern
