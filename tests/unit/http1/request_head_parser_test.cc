/*
 * Checks an HTTP/1 request head parser by comparing its full outcome with a table row for many
 * ways of cutting the same input into reads. The input of most tests passes through grind, which
 * feeds each split into a growing buffer, stops at the first status other than incomplete and
 * hands a copied result to the row's checks. The rows cover syntax, target forms, fields, framing
 * and size limits. The remaining tests call the parser directly or through a pipelining loop, to
 * look at what it keeps between calls: its resume state, the request's buffers and the bytes of a
 * following head.
 */
#include "http1/request_head_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_path.h"
#include "tests/support/split_feed.h"

namespace postern::http1 {
namespace {

using http::Version;
using testing::for_each_split;
using testing::Split;
using Fields = std::vector<std::pair<std::string, std::string>>;

using enum ParseStatus;

// Used with EXPECT_STREQ so that a mismatch reads as two words. A new enumerator needs a line
// here, or it prints as "?".
const char* status_name(ParseStatus s) {
  switch (s) {
    case ParseStatus::complete: return "complete";
    case ParseStatus::incomplete: return "incomplete";
    case ParseStatus::malformed: return "malformed";
    case ParseStatus::too_large: return "too_large";
  }
  return "?";
}

// Everything a parse yields, copied out so that outcomes of different feedings compare.
struct Parsed {
  // The starting values are what a split without pieces would report: no status but incomplete,
  // nothing consumed.
  ParseStatus status = incomplete;
  size_t consumed = 0;
  std::string method, target, path, query;
  Version version = Version::http_1_1;
  Fields fields;
  HeadInfo info;
  // Whether the request's views point into its own storage, not into the read buffer, whose bytes
  // move or go away once the head is consumed. Computed in capture, because the addresses mean
  // nothing after the copy.
  bool views_in_storage = true;
};

bool inside(std::string_view view, const std::string& storage) {
  // An empty view may carry a null pointer or point anywhere, so its address is not examined.
  if (view.empty()) return true;
  // The end is compared with <= because a view may reach up to the last byte of the storage.
  return view.data() >= storage.data() && view.data() + view.size() <= storage.data() + storage.size();
}

Parsed capture(ParseResult result, const http::Request& req, const HeadInfo& info) {
  Parsed p;
  p.status = result.status;
  p.consumed = result.consumed;
  // Request and info are read only for a complete head; for other outcomes the rows promise
  // nothing about their contents, and the defaults stay.
  if (result.status != complete) return p;
  p.method = req.method;
  p.target = req.target;
  p.path = req.path;
  p.query = req.query;
  p.version = req.version;
  p.info = info;
  p.views_in_storage = inside(req.method, req.storage) && inside(req.target, req.storage) &&
                       inside(req.query, req.storage) && (req.path == "/" || inside(req.path, req.storage));
  for (const auto& f : req.fields) {
    // Copied into strings because the views lead into a request that is destroyed when feed
    // returns.
    p.fields.emplace_back(f.name, f.value);
    p.views_in_storage = p.views_in_storage && inside(f.name, req.storage) && inside(f.value, req.storage);
  }
  return p;
}

// Feeds the pieces one read at a time into a growing buffer, as the connection does.
Parsed feed(const Split& split) {
  // Parser, request and info live across all pieces, so a head cut anywhere is continued by the
  // same parser.
  RequestHeadParser parser;
  http::Request req;
  HeadInfo info;
  std::string buffer;
  ParseResult result{incomplete};
  for (auto piece : split.pieces) {
    // Appending may move the buffer to another address. The parser is given the whole head so far
    // on each call and must not rely on pointers from the call before.
    buffer.append(piece);
    result = parser.parse(buffer, req, info);
    // The first final status counts and later pieces are not fed, so a fault may be reported
    // before the whole input has been seen.
    if (result.status != incomplete) break;
  }
  return capture(result, req, info);
}

// Runs `check` on the outcome of every feeding of `input`.
template <typename Check>
void grind(const std::string& input, Check&& check) {
  // The split's name is added to the trace, so a failure tells both the row and the cut that
  // caused it.
  for_each_split(input, [&](const Split& split) {
    SCOPED_TRACE(split.name);
    check(feed(split));
  });
}

// Builds a whole head: the line end of the request line and the closing empty line are added here,
// while each field line has to bring its own "\r\n". Without fields the result is the request line
// and "\r\n\r\n".
std::string head(std::string_view request_line, std::string_view fields = "") {
  return std::string(request_line) + "\r\n" + std::string(fields) + "\r\n";
}

// The rows fix rules that are easy to loosen by accident. A 1.0 POST needs a Content-Length;
// chunked coding alone does not replace it, but a websocket upgrade or the lower-case method
// "post" lifts the demand. Content-Length is refused when repeated, even with equal values. The
// path and the query have different character sets: a double quote passes in the path and fails in
// the query, a backtick the other way round.
TEST(RequestHeadParser, StatusOfEveryFeeding) {
  struct Case {
    const char* name;
    std::string input;
    ParseStatus status;
  };
  // A std::string, so that literals can be joined to it with +. Inside a literal a hex escape
  // would also swallow hex digits that follow, which is why the DEL row ends its literal before
  // the "b". The NUL row passes the length 8, since a plain C string would end at the zero byte.
  const std::string s80(1, '\x80');
  // clang-format off
  const Case cases[] = {
      {"minimal 1.1", head("GET / HTTP/1.1"), complete},
      {"minimal 1.0", head("GET / HTTP/1.0"), complete},
      {"version 1.2", head("GET / HTTP/1.2"), malformed},
      {"version 2.0", head("GET / HTTP/2.0"), malformed},
      {"lower-case version", head("GET / http/1.1"), malformed},
      {"version without minor", head("GET / HTTP/1"), malformed},
      {"version with extra digit", head("GET / HTTP/1.10"), malformed},
      {"missing version", head("GET /"), malformed},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", malformed},
      {"no line end yet", "GET / HTTP/1.1", incomplete},
      {"one CR short of the end", "GET / HTTP/1.1\r\nHost: a\r\n\r", incomplete},
      {"request line only", "GET / HTTP/1.1\r\n", incomplete},
      {"bare LF ends the head", "GET / HTTP/1.1\n\n", malformed},
      {"bare LF after a field", "GET / HTTP/1.1\r\nHost: a\n\r\n", malformed},
      {"bare LF as final line", "GET / HTTP/1.1\r\nHost: a\r\n\n", malformed},
      {"bare LF before request line", "\nGET / HTTP/1.1\r\n\r\n", malformed},
      {"CR without LF in request line", head("GET / HTTP/1.1\rX"), malformed},
      {"leading empty lines skipped", "\r\n\r\n" + head("GET / HTTP/1.1"), complete},
      {"double space after method", head("GET  / HTTP/1.1"), malformed},
      {"double space before version", head("GET /  HTTP/1.1"), malformed},
      {"trailing space after version", head("GET / HTTP/1.1 "), malformed},
      {"tab as separator", head("GET\t/ HTTP/1.1"), malformed},
      {"leading space", head(" GET / HTTP/1.1"), malformed},
      {"empty method", head(" / HTTP/1.1"), malformed},
      {"non-token in method", head("G(T / HTTP/1.1"), malformed},
      {"lower-case method is a token", head("get / HTTP/1.1"), complete},
      {"odd token method", head("M-SEARCH!#$%&'*+.^_`|~ * HTTP/1.1"), complete},
      {"obs-fold with space", head("GET / HTTP/1.1", "X-A: a\r\n b\r\n"), malformed},
      {"obs-fold with tab", head("GET / HTTP/1.1", "X-A: a\r\n\tb\r\n"), malformed},
      {"space before colon", head("GET / HTTP/1.1", "Host : a\r\n"), malformed},
      {"tab before colon", head("GET / HTTP/1.1", "Host\t: a\r\n"), malformed},
      {"empty field name", head("GET / HTTP/1.1", ": a\r\n"), malformed},
      {"no colon", head("GET / HTTP/1.1", "Host a\r\n"), malformed},
      {"non-token in name", head("GET / HTTP/1.1", "Ho(st: a\r\n"), malformed},
      {"obs-text in name", head("GET / HTTP/1.1", "H" + s80 + ": a\r\n"), malformed},
      {"NUL in value", head("GET / HTTP/1.1", std::string("X: a\0b\r\n", 8)), malformed},
      {"DEL in value", head("GET / HTTP/1.1", "X: a\x7f" "b\r\n"), malformed},
      {"CR inside value", head("GET / HTTP/1.1", "X: a\rb\r\n"), malformed},
      {"obs-text in value", head("GET / HTTP/1.1", "X: a" + s80 + "\r\n"), complete},
      {"tab inside value", head("GET / HTTP/1.1", "X: a\tb\r\n"), complete},
      {"Content-Length twice equal", head("POST / HTTP/1.1", "Content-Length: 5\r\nContent-Length: 5\r\n"), malformed},
      {"Content-Length twice, case differs", head("POST / HTTP/1.1", "content-length: 5\r\nCONTENT-LENGTH: 5\r\n"), malformed},
      {"Content-Length +5", head("POST / HTTP/1.1", "Content-Length: +5\r\n"), malformed},
      {"Content-Length -1", head("POST / HTTP/1.1", "Content-Length: -1\r\n"), malformed},
      {"Content-Length 5 5", head("POST / HTTP/1.1", "Content-Length: 5 5\r\n"), malformed},
      {"Content-Length empty", head("POST / HTTP/1.1", "Content-Length:\r\n"), malformed},
      {"Content-Length blanks only", head("POST / HTTP/1.1", "Content-Length:  \t\r\n"), malformed},
      {"Content-Length hex", head("POST / HTTP/1.1", "Content-Length: 0x5\r\n"), malformed},
      {"Content-Length list", head("POST / HTTP/1.1", "Content-Length: 5,5\r\n"), malformed},
      {"Content-Length 2^64", head("POST / HTTP/1.1", "Content-Length: 18446744073709551616\r\n"), malformed},
      {"Content-Length 2^64-1", head("POST / HTTP/1.1", "Content-Length: 18446744073709551615\r\n"), complete},
      {"Content-Length spaced", head("POST / HTTP/1.1", "Content-Length:  5 \t\r\n"), complete},
      {"TE list", head("POST / HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n"), malformed},
      {"TE gzip", head("POST / HTTP/1.1", "Transfer-Encoding: gzip\r\n"), malformed},
      {"TE empty", head("POST / HTTP/1.1", "Transfer-Encoding:\r\n"), malformed},
      {"TE twice", head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), malformed},
      {"TE CHUNKED", head("POST / HTTP/1.1", "Transfer-Encoding: CHUNKED\r\n"), complete},
      {"TE identity", head("POST / HTTP/1.1", "Transfer-Encoding: identity\r\n"), complete},
      {"TE list on 1.0 is ignored", head("POST / HTTP/1.0", "Content-Length: 0\r\nTransfer-Encoding: gzip, chunked\r\n"), complete},
      {"1.0 POST without Content-Length", head("POST / HTTP/1.0"), malformed},
      {"1.0 POST with only chunked TE", head("POST / HTTP/1.0", "Transfer-Encoding: chunked\r\n"), malformed},
      {"1.0 POST with Content-Length 0", head("POST / HTTP/1.0", "Content-Length: 0\r\n"), complete},
      {"1.0 POST websocket upgrade", head("POST / HTTP/1.0", "Upgrade: websocket\r\n"), complete},
      {"1.0 post in lower case is another method", head("post / HTTP/1.0"), complete},
      {"1.1 POST without Content-Length", head("POST / HTTP/1.1"), complete},
      {"raw < in path", head("GET /a<b HTTP/1.1"), malformed},
      {"raw > in path", head("GET /a>b HTTP/1.1"), malformed},
      {"backtick in path", head("GET /a`b HTTP/1.1"), malformed},
      {"backtick in query", head("GET /a?`b HTTP/1.1"), complete},
      {"DEL in path", head("GET /a\x7f HTTP/1.1"), malformed},
      {"DEL in query", head("GET /a?\x7f HTTP/1.1"), malformed},
      {"0x80 in path", head("GET /a" + s80 + " HTTP/1.1"), malformed},
      {"0x80 in query", head("GET /a?" + s80 + " HTTP/1.1"), malformed},
      {"0x80 in fragment", head("GET /a#" + s80 + " HTTP/1.1"), malformed},
      {"control byte in path", head("GET /a\x01 HTTP/1.1"), malformed},
      {"double quote in path", head("GET /a\"b HTTP/1.1"), complete},
      {"double quote in query", head("GET /a?\"b HTTP/1.1"), malformed},
      {"< in query", head("GET /a?< HTTP/1.1"), malformed},
      {"braces and pipe in path", head("GET /{a}|b\\^ HTTP/1.1"), complete},
      {"empty target", head("GET  HTTP/1.1"), malformed},
      {"target is only a query", head("GET ?x HTTP/1.1"), malformed},
      {"target is only a fragment", head("GET #x HTTP/1.1"), malformed},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grind(c.input, [&](const Parsed& p) {
      EXPECT_STREQ(status_name(p.status), status_name(c.status));
      // A complete head consumes its input to the last byte, including empty lines skipped before
      // the request line. For the other statuses the count is left unchecked.
      if (c.status == complete) {
        EXPECT_EQ(p.consumed, c.input.size());
      }
    });
  }
}

// Shows how one target is divided. "/p?q=1#frag" gives the target "/p?q=1", the path "/p" and the
// query "q=1": the fragment is cut from the target itself, and the question mark belongs to
// neither path nor query. A "?" behind the "#" is part of the fragment, so "/p#f?x" has no query.
TEST(RequestHeadParser, RequestLineParts) {
  struct Case {
    const char* name;
    std::string request_line;
    const char* method;
    // Kept as sent apart from the fragment: percent escapes, scheme and host stay as they came.
    const char* target;
    // Escapes are still in place here. The authority-form has an empty path, and an absolute-form
    // without one gets "/".
    const char* path;
    // Empty both for "/p" and for "/p?"; the two differ only in the target.
    const char* query;
    Version version;
  };
  // clang-format off
  const Case cases[] = {
      {"origin-form", "GET /index.html HTTP/1.1", "GET", "/index.html", "/index.html", "", Version::http_1_1},
      {"1.0", "GET / HTTP/1.0", "GET", "/", "/", "", Version::http_1_0},
      {"method case kept", "get / HTTP/1.1", "get", "/", "/", "", Version::http_1_1},
      {"query", "GET /p/a?x=1&y HTTP/1.1", "GET", "/p/a?x=1&y", "/p/a", "x=1&y", Version::http_1_1},
      {"question mark inside query", "GET /a?b?c HTTP/1.1", "GET", "/a?b?c", "/a", "b?c", Version::http_1_1},
      {"empty query", "GET /p? HTTP/1.1", "GET", "/p?", "/p", "", Version::http_1_1},
      {"fragment after query dropped", "GET /p?q=1#frag HTTP/1.1", "GET", "/p?q=1", "/p", "q=1", Version::http_1_1},
      {"fragment after path dropped", "GET /p#f?x HTTP/1.1", "GET", "/p", "/p", "", Version::http_1_1},
      {"hash inside fragment", "GET /p#a#b HTTP/1.1", "GET", "/p", "/p", "", Version::http_1_1},
      {"double quote kept in path", "GET /a\"b HTTP/1.1", "GET", "/a\"b", "/a\"b", "", Version::http_1_1},
      {"percent escapes untouched", "GET /a%20b?c%3D HTTP/1.1", "GET", "/a%20b?c%3D", "/a%20b", "c%3D", Version::http_1_1},
      {"absolute-form", "GET http://host/p?q HTTP/1.1", "GET", "http://host/p?q", "/p", "q", Version::http_1_1},
      {"absolute-form empty path", "GET http://host HTTP/1.1", "GET", "http://host", "/", "", Version::http_1_1},
      {"absolute-form empty path, query", "GET http://host?q HTTP/1.1", "GET", "http://host?q", "/", "q", Version::http_1_1},
      {"absolute-form port and scheme case", "GET HTTPS://h:8/a/b HTTP/1.1", "GET", "HTTPS://h:8/a/b", "/a/b", "", Version::http_1_1},
      {"asterisk-form", "OPTIONS * HTTP/1.1", "OPTIONS", "*", "*", "", Version::http_1_1},
      {"authority-form", "CONNECT host:443 HTTP/1.1", "CONNECT", "host:443", "", "", Version::http_1_1},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grind(head(c.request_line, "Host: h\r\n"), [&](const Parsed& p) {
      // A failed ASSERT inside the lambda leaves just that call, so the remaining splits of the
      // row still run.
      ASSERT_STREQ(status_name(p.status), "complete");
      EXPECT_EQ(p.method, c.method);
      EXPECT_EQ(p.target, c.target);
      EXPECT_EQ(p.path, c.path);
      EXPECT_EQ(p.query, c.query);
      EXPECT_EQ(p.version, c.version);
      // Strings copied by capture would compare equal even if the views had pointed into the read
      // buffer, so where they pointed is checked separately.
      EXPECT_TRUE(p.views_in_storage);
    });
  }
}

// A target that does not start with "/" leaves a path with no bytes (and, for the
// authority-form, no data at all); the path rules that every request meets take it as it is.
// The sanitizer build stops on any null pointer that reaches a library call here.
TEST(RequestHeadParser, PathsOfEveryTargetFormPassThePathRules) {
  struct Case {
    const char* name;
    std::string request_line;
    // Compared by content, so an empty path matches whether or not its view has a data pointer.
    const char* path;
    // The path after prepare_path, which decodes escapes: "/%41" becomes "/A".
    const char* prepared;
    const char* relative;  // what the walk appends, or nullptr for a refusal
  };
  // clang-format off
  const Case cases[] = {
      {"bare word",                "GET a HTTP/1.1",        "",     "",   ""},
      {"host and port",            "GET x:80 HTTP/1.1",     "",     "",   ""},
      {"connect",                  "CONNECT x:80 HTTP/1.1", "",     "",   ""},
      {"scheme without slashes",   "GET http:x HTTP/1.1",   "",     "",   ""},
      {"bare word with query",     "GET a?%41 HTTP/1.1",    "",     "",   ""},
      {"asterisk",                 "OPTIONS * HTTP/1.1",    "*",    "*",  nullptr},
      {"absolute-form empty path", "GET http://h HTTP/1.1", "/",    "/",  ""},
      {"origin-form with escape",  "GET /%41 HTTP/1.1",     "/%41", "/A", "A"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHeadParser parser;
    http::Request req;
    HeadInfo info;
    const std::string input = head(c.request_line, "Host: h\r\n");
    // This parse runs in the test body, so a failed ASSERT ends the whole test, not just the row.
    // The lines below need a complete request to work on.
    ASSERT_EQ(parser.parse(input, req, info).status, complete);
    ASSERT_EQ(req.path, c.path);
    // Has to outlive the prepared view, which may point into it.
    std::string storage;
    const std::string_view prepared = http::prepare_path(req.path, storage);
    EXPECT_EQ(prepared, c.prepared);
    std::string out;
    // A returned value means refusal and an empty one means success. Of these rows just "*" is
    // refused; an empty path is accepted and appends nothing.
    const bool refused = http::append_segments(prepared, out).has_value();
    EXPECT_EQ(refused, c.relative == nullptr);
    // After a refusal the output string is not examined, so nothing here fixes what it then holds.
    if (c.relative) {
      EXPECT_EQ(out, c.relative);
    }
  }
}

// Names are lowered while values keep their bytes. Blanks are trimmed at both ends of a value but
// kept inside it, so "a  \t b" stays whole and a value made of blanks becomes empty. Fields the
// parser interprets itself, such as Connection, still appear in the list.
TEST(RequestHeadParser, FieldsKeptInOrderWithLowerCaseNames) {
  struct Case {
    const char* name;
    std::string fields;
    Fields expected;
  };
  // clang-format off
  const Case cases[] = {
      {"name lowered, value trimmed", "X-Mixed-CASE:  padded\t \r\n", {{"x-mixed-case", "padded"}}},
      {"value case kept", "Host: Example.COM\r\n", {{"host", "Example.COM"}}},
      {"no space after colon", "Host:a\r\n", {{"host", "a"}}},
      {"empty value", "X-Empty:\r\n", {{"x-empty", ""}}},
      {"blank value", "X-Blank: \t \r\n", {{"x-blank", ""}}},
      {"inner blanks kept", "X: a  \t b\r\n", {{"x", "a  \t b"}}},
      {"obs-text byte for byte", "X: \xc3\xa9t\xff\r\n", {{"x", "\xc3\xa9t\xff"}}},
      {"repeats kept in order", "Accept: a\r\nX: 1\r\naccept: b\r\n", {{"accept", "a"}, {"x", "1"}, {"accept", "b"}}},
      {"interpreted fields passed on", "Connection: Close\r\nContent-Length: 3\r\n",
       {{"connection", "Close"}, {"content-length", "3"}}},
      {"no fields", "", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grind(head("GET / HTTP/1.1", c.fields), [&](const Parsed& p) {
      ASSERT_STREQ(status_name(p.status), "complete");
      // Comparing whole vectors checks the order, the count and the repeats together; repeated
      // names must not be merged.
      EXPECT_EQ(p.fields, c.expected);
      EXPECT_TRUE(p.views_in_storage);
    });
  }
}

// The rows give an order of precedence for framing. Chunked coding on 1.1 comes first, then a
// websocket upgrade, which reads until close, then a Content-Length above zero. CONNECT reads
// until close when none of these applies, and any other request has no body. On 1.0 chunked coding
// does not frame, so a Content-Length beside it decides.
TEST(RequestHeadParser, InterpretedFields) {
  using M = ConnectionMode;
  using F = Framing;
  // The defaults below let a row name just what differs from a plain request; mode and framing
  // have none and are given in each row.
  struct Case {
    const char* name;
    std::string input;
    // A Connection value counts only as a whole: "keep-alive, close" is treated as absent, which
    // gives keep_alive on 1.1 and close on 1.0. With several such fields the last one decides, and
    // an unknown last value brings back the version's default.
    M mode;
    F framing;
    // Recorded even when it does not frame the body: beside chunked coding a Content-Length of 5
    // is still reported as 5.
    uint64_t content_length = 0;
    // Follows from the prefix "100-" alone, so "100-whatever" sets it and a bare "100" does not.
    bool expect_continue = false;
    // Depends on the exact method name: "HEAD" sets it, "head" is another method and does not.
    bool omit_body = false;
    // Set whenever the upgrade is asked for, even if chunked coding decides the framing.
    bool websocket = false;
    // Independent of the mode, which can stay keep_alive while this is set. It is true for chunked
    // coding beside a Content-Length, for identity coding, and for chunked coding on 1.0.
    bool close_after = false;  // framing a front end may read otherwise
  };
  // clang-format off
  const Case cases[] = {
      {.name = "1.1 default keep-alive", .input = head("GET / HTTP/1.1"), .mode = M::keep_alive, .framing = F::none},
      {.name = "1.0 default close", .input = head("GET / HTTP/1.0"), .mode = M::close, .framing = F::none},
      {.name = "1.0 keep-alive", .input = head("GET / HTTP/1.0", "Connection: keep-alive\r\n"), .mode = M::keep_alive, .framing = F::none},
      {.name = "1.1 close", .input = head("GET / HTTP/1.1", "Connection: close\r\n"), .mode = M::close, .framing = F::none},
      {.name = "trimmed mixed-case keep-alive", .input = head("GET / HTTP/1.0", "Connection:  Keep-Alive \r\n"), .mode = M::keep_alive, .framing = F::none},
      {.name = "upgrade mode", .input = head("GET / HTTP/1.1", "Connection: UPGRADE\r\n"), .mode = M::upgrade, .framing = F::none},
      {.name = "list on 1.1 is absent", .input = head("GET / HTTP/1.1", "Connection: keep-alive, close\r\n"), .mode = M::keep_alive, .framing = F::none},
      {.name = "list on 1.0 is absent", .input = head("GET / HTTP/1.0", "Connection: keep-alive, close\r\n"), .mode = M::close, .framing = F::none},
      {.name = "obs-text is absent", .input = head("GET / HTTP/1.1", "Connection: clos\xe9\r\n"), .mode = M::keep_alive, .framing = F::none},
      {.name = "last occurrence decides", .input = head("GET / HTTP/1.0", "Connection: close\r\nConnection: keep-alive\r\n"), .mode = M::keep_alive, .framing = F::none},
      {.name = "last unknown occurrence resets", .input = head("GET / HTTP/1.1", "Connection: close\r\nConnection: foo\r\n"), .mode = M::keep_alive, .framing = F::none},
      {.name = "Content-Length 10", .input = head("POST / HTTP/1.1", "Content-Length: 10\r\n"), .mode = M::keep_alive, .framing = F::content_length, .content_length = 10},
      {.name = "Content-Length 0 is none", .input = head("POST / HTTP/1.1", "Content-Length: 0\r\n"), .mode = M::keep_alive, .framing = F::none},
      {.name = "leading zeros", .input = head("POST / HTTP/1.1", "Content-Length: 007\r\n"), .mode = M::keep_alive, .framing = F::content_length, .content_length = 7},
      {.name = "largest Content-Length", .input = head("POST / HTTP/1.1", "Content-Length: 18446744073709551615\r\n"), .mode = M::keep_alive, .framing = F::content_length, .content_length = UINT64_MAX},
      {.name = "chunked beats Content-Length", .input = head("POST / HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), .mode = M::keep_alive, .framing = F::chunked, .content_length = 5, .close_after = true},
      {.name = "chunked beside Content-Length 0", .input = head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"), .mode = M::keep_alive, .framing = F::chunked, .close_after = true},
      {.name = "CHUNKED", .input = head("POST / HTTP/1.1", "Transfer-Encoding: CHUNKED\r\n"), .mode = M::keep_alive, .framing = F::chunked},
      {.name = "identity frames by Content-Length", .input = head("POST / HTTP/1.1", "Transfer-Encoding: identity\r\nContent-Length: 2\r\n"), .mode = M::keep_alive, .framing = F::content_length, .content_length = 2, .close_after = true},
      {.name = "identity alone frames nothing, closes after", .input = head("POST / HTTP/1.1", "Transfer-Encoding: identity\r\n"), .mode = M::keep_alive, .framing = F::none, .close_after = true},
      {.name = "chunked on 1.0 not framing", .input = head("POST / HTTP/1.0", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), .mode = M::close, .framing = F::content_length, .content_length = 3, .close_after = true},
      {.name = "websocket beats Content-Length", .input = head("GET / HTTP/1.1", "Upgrade:  WebSocket \r\nContent-Length: 5\r\n"), .mode = M::keep_alive, .framing = F::until_close, .content_length = 5, .websocket = true},
      {.name = "chunked beats websocket", .input = head("GET / HTTP/1.1", "Upgrade: websocket\r\nTransfer-Encoding: chunked\r\n"), .mode = M::keep_alive, .framing = F::chunked, .websocket = true},
      {.name = "other upgrade", .input = head("GET / HTTP/1.1", "Upgrade: h2c\r\n"), .mode = M::keep_alive, .framing = F::none},
      {.name = "1.0 POST websocket", .input = head("POST / HTTP/1.0", "Upgrade: websocket\r\n"), .mode = M::close, .framing = F::until_close, .websocket = true},
      {.name = "CONNECT without framing", .input = head("CONNECT h:443 HTTP/1.1"), .mode = M::keep_alive, .framing = F::until_close},
      {.name = "CONNECT with Content-Length 0", .input = head("CONNECT h:443 HTTP/1.1", "Content-Length: 0\r\n"), .mode = M::keep_alive, .framing = F::until_close},
      {.name = "CONNECT with Content-Length", .input = head("CONNECT h:443 HTTP/1.1", "Content-Length: 4\r\n"), .mode = M::keep_alive, .framing = F::content_length, .content_length = 4},
      {.name = "connect in lower case", .input = head("connect h:443 HTTP/1.1"), .mode = M::keep_alive, .framing = F::none},
      {.name = "Expect 100-continue", .input = head("PUT / HTTP/1.1", "Expect: 100-continue\r\n"), .mode = M::keep_alive, .framing = F::none, .expect_continue = true},
      {.name = "Expect 100- prefix only", .input = head("PUT / HTTP/1.1", "Expect: 100-whatever\r\n"), .mode = M::keep_alive, .framing = F::none, .expect_continue = true},
      {.name = "Expect 100", .input = head("PUT / HTTP/1.1", "Expect: 100\r\n"), .mode = M::keep_alive, .framing = F::none},
      {.name = "Expect 200-", .input = head("PUT / HTTP/1.1", "Expect: 200-continue\r\n"), .mode = M::keep_alive, .framing = F::none},
      {.name = "HEAD", .input = head("HEAD / HTTP/1.1"), .mode = M::keep_alive, .framing = F::none, .omit_body = true},
      {.name = "head in lower case", .input = head("head / HTTP/1.1"), .mode = M::keep_alive, .framing = F::none},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grind(c.input, [&](const Parsed& p) {
      ASSERT_STREQ(status_name(p.status), "complete");
      EXPECT_EQ(p.info.mode, c.mode);
      EXPECT_EQ(p.info.framing, c.framing);
      EXPECT_EQ(p.info.content_length, c.content_length);
      EXPECT_EQ(p.info.expect_continue, c.expect_continue);
      EXPECT_EQ(p.info.omit_body, c.omit_body);
      EXPECT_EQ(p.info.websocket_upgrade, c.websocket);
      EXPECT_EQ(p.info.close_after_answer, c.close_after);
    });
  }
}

// Each field gets a name of its own, "X-0", "X-1" and so on, so that the count limit is tested
// without repeated names.
std::string fields_head(int count) {
  std::string f;
  for (int i = 0; i < count; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
  return head("GET / HTTP/1.1", f);
}

// A head whose total length is exactly `length`, padded in one field value; no end when
// `terminated` is false.
std::string sized_head(size_t length, bool terminated) {
  // The request line and "X: " take 19 bytes and the end 4, so a terminated head of 131072 bytes
  // is padded with 131049. A length smaller than these fixed parts would wrap the unsigned
  // subtraction.
  std::string start = "GET / HTTP/1.1\r\nX: ";
  const std::string end = terminated ? "\r\n\r\n" : "";
  return start + std::string(length - start.size() - end.size(), 'a') + end;
}

// The "/" counts toward the length, hence one "a" fewer. The length must be at least 1, or the
// subtraction wraps.
std::string target_head(size_t target_length) {
  return head("GET /" + std::string(target_length - 1, 'a') + " HTTP/1.1");
}

// Both sides of each limit are tested. An unfinished head is refused at 131072 bytes already,
// because its end could no longer fit, while a finished one of that size passes. The 97th field
// line is refused without waiting for the end of the head. A target that is too long is malformed,
// not too_large, and its fragment counts: 65534 bytes plus "#f" are refused although the fragment
// would be dropped.
TEST(RequestHeadParser, Limits) {
  struct Case {
    const char* name;
    std::string input;
    ParseStatus status;
  };
  // clang-format off
  const Case cases[] = {
      {"96 fields", fields_head(96), complete},
      {"97 fields", fields_head(97), too_large},
      {"97 field lines without the end", fields_head(97).substr(0, fields_head(97).size() - 2), too_large},
      {"96 field lines without the end", fields_head(96).substr(0, fields_head(96).size() - 2), incomplete},
      {"incomplete at 131071 bytes", sized_head(131071, false), incomplete},
      {"incomplete at 131072 bytes", sized_head(131072, false), too_large},
      {"complete head of 131072 bytes", sized_head(131072, true), complete},
      {"complete head of 131073 bytes", sized_head(131073, true), too_large},
      {"target of 65534 bytes", target_head(65534), complete},
      {"target of 65535 bytes", target_head(65535), malformed},
      {"target of 65534 bytes plus fragment", head("GET /" + std::string(65533, 'a') + "#f HTTP/1.1"), malformed},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The status must not depend on how the reads fall, so a limit has to be judged by the bytes
    // of the head and not by the size of one read.
    SCOPED_TRACE(c.name);
    grind(c.input, [&](const Parsed& p) {
      EXPECT_STREQ(status_name(p.status), status_name(c.status));
      if (c.status == complete) {
        EXPECT_EQ(p.consumed, c.input.size());
      }
    });
  }
  // Shows that the largest allowed count is also stored in full, which the status alone would not
  // reveal.
  grind(fields_head(96), [](const Parsed& p) { EXPECT_EQ(p.fields.size(), 96u); });
}

// Feeds pieces into one buffer and parses every complete head it holds, dropping the
// consumed bytes as the connection does.
std::vector<std::string> pipelined_targets(const Split& split, ParseStatus& last) {
  // No reset is called between heads: after a complete one the parser must start the next from the
  // front of the buffer by itself.
  RequestHeadParser parser;
  http::Request req;
  HeadInfo info;
  std::string buffer;
  std::vector<std::string> targets;
  // Set before the loop, so the caller gets a defined status even if no piece arrives.
  last = incomplete;
  for (auto piece : split.pieces) {
    buffer.append(piece);
    // One read may finish several heads. The loop goes on until the parser has no complete head
    // left; on an emptied buffer it has to answer incomplete.
    for (;;) {
      const auto result = parser.parse(buffer, req, info);
      last = result.status;
      if (result.status != complete) break;
      // Copied at once, since the next parse reuses the same request and overwrites what its views
      // show.
      targets.emplace_back(std::string(req.method) + " " + std::string(req.target));
      // Brings the first byte of the next head to the front, where the next call expects it.
      // Erasing too much or too little would damage that head.
      buffer.erase(0, result.consumed);
    }
    // A malformed or oversized head ends the feeding, because nothing marks where a later head
    // would begin.
    if (last != incomplete) break;
  }
  return targets;
}

TEST(RequestHeadParser, PipelinedHeadsParsedOneAfterAnother) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> targets;
    // The status of the final parse call. It is incomplete even when all heads were read, because
    // the loop ends by asking once more.
    ParseStatus last;
  };
  // clang-format off
  const Case cases[] = {
      {"two heads", head("GET /a HTTP/1.1") + head("POST /b HTTP/1.1", "Content-Length: 0\r\n"),
       {"GET /a", "POST /b"}, incomplete},
      {"second head partial", head("GET /a HTTP/1.1") + "GET /b HT", {"GET /a"}, incomplete},
      {"second head malformed", head("GET /a HTTP/1.1") + head("GET /b HTTP/1.2"), {"GET /a"}, malformed},
      {"empty line between heads skipped", head("GET /a HTTP/1.1") + "\r\n" + head("GET /b HTTP/1.0"),
       {"GET /a", "GET /b"}, incomplete},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for_each_split(c.input, [&](const Split& split) {
      SCOPED_TRACE(split.name);
      // Left without a value here, as pipelined_targets sets it before reading any piece. The two
      // checks must keep their order for that reason.
      ParseStatus last;
      EXPECT_EQ(pipelined_targets(split, last), c.targets);
      EXPECT_STREQ(status_name(last), status_name(c.last));
    });
  }
}

// Works on one constant string instead of erasing, so the second head is parsed from a view that
// begins at the consumed offset.
TEST(RequestHeadParser, FirstHeadConsumedLeavesTheSecondInPlace) {
  const std::string first = head("GET /a HTTP/1.1", "Host: x\r\n");
  const std::string both = first + head("HEAD /b HTTP/1.0");
  RequestHeadParser parser;
  http::Request req;
  HeadInfo info;
  const auto r1 = parser.parse(both, req, info);
  ASSERT_EQ(r1.status, complete);
  // Counting even one byte of the second head here would cut off the start of its method.
  EXPECT_EQ(r1.consumed, first.size());
  EXPECT_EQ(req.target, "/a");
  const auto r2 = parser.parse(std::string_view(both).substr(r1.consumed), req, info);
  ASSERT_EQ(r2.status, complete);
  EXPECT_EQ(r2.consumed, both.size() - first.size());
  EXPECT_EQ(req.target, "/b");
  // The first request was a GET, so this must come from the second head.
  EXPECT_TRUE(info.omit_body);
  // The first head had a Host field and the second has none: the list is emptied for each head,
  // not added to.
  EXPECT_TRUE(req.fields.empty());
}

// Once warm, a head no larger than an earlier one reuses the request's buffers.
TEST(RequestHeadParser, WarmRequestDoesNotReallocate) {
  RequestHeadParser parser;
  http::Request req;
  HeadInfo info;
  const std::string big = head("GET /first/and/longer HTTP/1.1", "Host: a\r\nAccept: b\r\nX: c\r\n");
  ASSERT_EQ(parser.parse(big, req, info).status, complete);
  // The addresses are taken after the first parse, when both buffers have grown to what the larger
  // head needs.
  const char* storage = req.storage.data();
  const auto* fields = req.fields.data();
  // Shorter and with two fields instead of three, so it fits into what is already allocated.
  const std::string small = head("GET /s HTTP/1.1", "Host: a\r\nX: c\r\n");
  ASSERT_EQ(parser.parse(small, req, info).status, complete);
  // An unchanged address shows that the buffer was kept; the checks on target and field count
  // below make sure that it holds the new head and no leftovers.
  EXPECT_EQ(req.storage.data(), storage);
  EXPECT_EQ(req.fields.data(), fields);
  EXPECT_EQ(req.target, "/s");
  EXPECT_EQ(req.fields.size(), 2u);
}

// After reset() the parser scans the buffer afresh, so a buffer whose bytes changed under
// it is read correctly.
TEST(RequestHeadParser, ResetForgetsTheResumeOffset) {
  RequestHeadParser parser;
  http::Request req;
  HeadInfo info;
  // Leaves the parser in the middle of a head, after 23 bytes.
  ASSERT_EQ(parser.parse("GET /a HTTP/1.1\r\nX: 1\r\n", req, info).status, incomplete);
  parser.reset();
  // This buffer has just 19 bytes, fewer than were scanned before. Resuming at the old position
  // would look behind its end and miss the head, so a caller that replaces the bytes must call
  // reset first.
  const auto r = parser.parse(head("GET /b HTTP/1.1"), req, info);
  ASSERT_EQ(r.status, complete);
  EXPECT_EQ(req.target, "/b");
}

}  // namespace
}  // namespace postern::http1
