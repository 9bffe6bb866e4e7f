#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/message.h"

namespace postern::server::http1 {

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
  until_close,     // WebSocket upgrade, or CONNECT without framing
};

/// What the connection layer reads out of a head besides the Request itself.
struct HeadInfo {
  ConnectionMode mode = ConnectionMode::close;
  bool expect_continue = false;
  bool is_head = false;
  bool websocket_upgrade = false;
  bool transfer_encoding_on_http_1_0 = false;  // the connection closes after the answer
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
class RequestHeadParser {
 public:
  /// Tries to parse the head at the start of `buffered`. On complete, `out` holds the
  /// head (its views point into out.storage) and `info` the interpreted fields, and the
  /// parser is ready for the next head, which starts at buffered[consumed].
  ParseResult parse(std::string_view buffered, http::Request& out, HeadInfo& info);

  /// Forgets the resume offset (when the buffer's bytes were moved or dropped).
  void reset() { scanned_ = 0; }

 private:
  size_t scanned_ = 0;
};

}  // namespace postern::server::http1
