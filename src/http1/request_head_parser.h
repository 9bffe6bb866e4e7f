#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/message.h"

namespace postern::http1 {

/// Limits of a request head.
inline constexpr size_t max_incomplete_head = 131072;
inline constexpr size_t max_header_fields = 96;
inline constexpr size_t max_target_length = 65534;

enum class ConnectionMode : uint8_t { keep_alive, close, upgrade };

/// How the request body is delimited.
enum class Framing : uint8_t {
  none,
  content_length,  // exactly HeadInfo::content_length bytes (> 0)
  chunked,
  until_close,  // WebSocket upgrade, or CONNECT without framing
};

/// What the connection layer reads out of a head besides the Request itself.
struct HeadInfo {
  ConnectionMode mode = ConnectionMode::close;
  bool expect_continue = false;
  bool omit_body = false;  // the method is HEAD: the answer carries no body
  bool websocket_upgrade = false;
  /// Transfer-Encoding on HTTP/1.0, "identity", or beside Content-Length: a front end may have
  /// framed the body otherwise, so the connection closes after the answer.
  bool close_after_answer = false;
  Framing framing = Framing::none;
  uint64_t content_length = 0;
};

enum class ParseStatus : uint8_t {
  complete,    // one head parsed; `consumed` bytes belong to it
  incomplete,  // no end of head yet; call again with more bytes
  malformed,   // answer 400
  too_large,   // answer 431
};

struct ParseResult {
  ParseStatus status;
  size_t consumed = 0;
};

/// Parses request heads one at a time from the front of a connection's buffered bytes.
/// Keeps a resume offset so that a head arriving in many small reads is not rescanned.
///
/// Line ends must be CR LF: a lone LF is malformed. Empty lines before the request line
/// are skipped (and counted in `consumed`). Targets: origin-form gives the path as sent;
/// absolute-form ("http://host/p?q") gives the path part ("/" when empty); "*" gives the
/// path "*"; any other target (authority-form, for CONNECT) gives an empty path. Fragment
/// bytes are checked like query bytes and then dropped.
class RequestHeadParser {
 public:
  /// Tries to parse the head at the start of `buffered`. On complete, `out` holds the
  /// head (its views point into out.storage) and `info` the interpreted fields, and the
  /// parser is ready for the next head, which starts at buffered[consumed]. Between calls
  /// that return incomplete, `buffered` must start with the same bytes as before.
  /// Every status other than incomplete also resets the resume offset.
  ParseResult parse(std::string_view buffered, http::Request& out, HeadInfo& info);

  /// Forgets the resume offset (when the buffer's bytes were moved or dropped).
  void reset() {
    scanned_ = 0;
    line_start_ = 0;
    head_start_ = 0;
    lines_ = 0;
  }

 private:
  ParseResult finish(std::string_view head, size_t consumed, http::Request& out, HeadInfo& info);

  // Offsets below max_incomplete_head: 32 bits keep a parked connection small.
  uint32_t scanned_ = 0;     // bytes of the buffer already searched for line ends
  uint32_t line_start_ = 0;  // start of the line being scanned
  uint32_t head_start_ = 0;  // start of the request line, after skipped empty lines
  uint32_t lines_ = 0;       // complete non-empty lines seen so far
};

}  // namespace postern::http1
