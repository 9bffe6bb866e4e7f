/*
 * Works out where a request body ends, byte by byte or by count, without storing any of it. The
 * decoder is a state machine whose place survives between calls, so input may be split anywhere.
 * The discarder picks a rule by framing, runs the decoder for chunked bodies and drops the data it
 * yields. Callers start the discarder once per body, then feed it, removing the consumed bytes
 * before each further call.
 */
#include "http1/body_framing.h"

#include "http/text.h"

namespace postern::http1 {

ChunkedDecoder::Step ChunkedDecoder::next(std::string_view input) {
  size_t i = 0;
  const size_t n = input.size();
  while (i < n) {
    const char c = input[i];
    switch (state_) {
      case State::size: {
        const int digit = http::hex_digit_value(c);
        if (digit >= 0) {
          // A larger value would lose its top bits in the shift. Leading zeros cost nothing, and
          // "1a" goes 0, 1, 26.
          if (remaining_ > (UINT64_MAX >> 4)) return {Status::error, i};
          remaining_ = (remaining_ << 4) | static_cast<uint64_t>(digit);
          size_digits_ = true;
          ++i;
          break;
        }
        if (!size_digits_) return {Status::error, i};
        if (c == ' ' || c == '\t') {
          state_ = State::size_blanks;
        } else if (c == ';') {
          state_ = State::extension;
        } else if (c == '\r') {
          state_ = State::size_lf;
        } else {
          return {Status::error, i};
        }
        ++i;
        break;
      }
      case State::size_blanks:
        if (c == ';') {
          state_ = State::extension;
        } else if (c == '\r') {
          state_ = State::size_lf;
        } else if (c != ' ' && c != '\t') {
          return {Status::error, i};
        }
        ++i;
        break;
      case State::extension:
        // Skipped in bulk: extensions carry nothing we use.
        while (i < n && http::is_field_value_byte(static_cast<unsigned char>(input[i]))) ++i;
        // The bulk skip may have used up the input; the state stays, so the next call resumes
        // inside the extension.
        if (i == n) break;
        if (input[i] != '\r') return {Status::error, i};
        state_ = State::size_lf;
        ++i;
        break;
      case State::size_lf:
        if (c != '\n') return {Status::error, i};
        ++i;
        // The next size needs a digit of its own. remaining_ needs no reset, since the data state
        // leaves it at zero.
        size_digits_ = false;
        state_ = remaining_ == 0 ? State::last_cr : State::data;
        break;
      case State::data: {
        const size_t avail = n - i;
        // Compared in 64 bits before narrowing, so the cast cannot truncate. With 5 bytes due and
        // 3 at hand, 3 go out and the state stays for the other 2.
        const size_t take = remaining_ < avail ? static_cast<size_t>(remaining_) : avail;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::data_cr;
        return {Status::data, i + take, input.substr(i, take)};
      }
      case State::data_cr:
        if (c != '\r') return {Status::error, i};
        state_ = State::data_lf;
        ++i;
        break;
      case State::data_lf:
        if (c != '\n') return {Status::error, i};
        state_ = State::size;
        ++i;
        break;
      case State::last_cr:
        // Only the empty line may follow the last chunked-coding chunk: trailers are refused.
        if (c != '\r') return {Status::error, i};
        state_ = State::last_lf;
        ++i;
        break;
      case State::last_lf:
        if (c != '\n') return {Status::error, i};
        state_ = State::done;
        // Bytes after the final LF stay unconsumed, as they may begin the next request.
        return {Status::done, i + 1};
      case State::done: return {Status::done, 0};
    }
  }
  // Reached when a finished decoder is given empty input, which skips the loop.
  if (state_ == State::done) return {Status::done, 0};
  return {Status::need_more, n};
}

void BodyDiscarder::start(Framing framing, uint64_t content_length) {
  framing_ = framing;
  remaining_ = content_length;
  chunked_ = ChunkedDecoder{};
  switch (framing) {
    case Framing::none: active_ = false; break;
    // A zero length is complete at once, so feed reports done without waiting for input.
    case Framing::content_length: active_ = content_length > 0; break;
    case Framing::chunked:
    case Framing::until_close: active_ = true; break;
  }
}

BodyDiscarder::Step BodyDiscarder::feed(std::string_view input) {
  if (!active_) return {Status::done, 0};
  switch (framing_) {
    case Framing::content_length: {
      const size_t take = remaining_ < input.size() ? static_cast<size_t>(remaining_) : input.size();
      remaining_ -= take;
      if (remaining_ > 0) return {Status::need_more, take};
      active_ = false;
      return {Status::done, take};
    }
    case Framing::chunked: {
      size_t used = 0;
      for (;;) {
        // Each data step consumes at least one byte, so the loop ends; empty input gives need_more
        // or done.
        const auto step = chunked_.next(input.substr(used));
        used += step.consumed;
        switch (step.status) {
          case ChunkedDecoder::Status::data: continue;
          case ChunkedDecoder::Status::need_more: return {Status::need_more, used};
          case ChunkedDecoder::Status::done: active_ = false; return {Status::done, used};
          case ChunkedDecoder::Status::error: active_ = false; return {Status::error, used};
        }
      }
    }
    // Never done by itself: the caller must notice the end of the stream.
    case Framing::until_close: return {Status::need_more, input.size()};
    case Framing::none: break;
  }
  active_ = false;
  return {Status::done, 0};
}

}  // namespace postern::http1
