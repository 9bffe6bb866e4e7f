#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http1/request_head_parser.h"

namespace postern::http1 {

/// Decodes a request body sent in the chunked transfer coding, incrementally: each
/// chunked-coding chunk is a size in hex of either case, blanks, skipped extensions, CRLF and
/// that many bytes; trailers are refused.
class ChunkedDecoder {
 public:
  enum class Status : uint8_t { need_more, data, done, error };
  struct Step {
    Status status;
    size_t consumed = 0;    // bytes of the input used by this step
    std::string_view data;  // body bytes of this step (Status::data), a view into input
  };

  /// Advances over input. Returns data as soon as some is available, done after the
  /// final CRLF of the last chunked-coding chunk (size zero), error on any violation of the grammar.
  Step next(std::string_view input);

 private:
  enum class State : uint8_t { size, size_blanks, extension, size_lf, data, data_cr, data_lf, last_cr, last_lf, done };
  State state_ = State::size;
  uint64_t remaining_ = 0;
  bool size_digits_ = false;
};

/// Reads and discards a request body that the application does not take.
class BodyDiscarder {
 public:
  enum class Status : uint8_t { need_more, done, error };
  struct Step {
    Status status;
    size_t consumed = 0;
  };

  void start(Framing framing, uint64_t content_length);
  /// Consumes as much of input as belongs to the body.
  Step feed(std::string_view input);

 private:
  Framing framing_ = Framing::none;
  uint64_t remaining_ = 0;
  ChunkedDecoder chunked_;
  bool active_ = false;
};

}  // namespace postern::http1
