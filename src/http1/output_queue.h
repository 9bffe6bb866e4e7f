#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace postern::http1 {

/// The answers of one connection waiting to be sent: heads and small bodies are written
/// into its buffer, and a large chunk goes out beside them (the `extra` of gather and sent)
/// without being copied.
class OutputQueue {
 public:
  /// The buffer starts at this size: it holds heads and small bodies.
  static constexpr size_t initial_size = 4096;
  /// Chunks smaller than this are copied behind what is pending, so both go out in one
  /// send; larger ones are sent from where they are.
  static constexpr size_t copy_below = 16384;
  /// From this many pending bytes on, an answer is sent before more is written.
  static constexpr size_t send_from = 32768;

  OutputQueue() { buffer_.reserve(initial_size); }

  /// Where answers are written: everything in it past what was sent is pending.
  std::string& buffer() { return buffer_; }
  size_t pending() const { return buffer_.size() - sent_; }
  static bool copies(size_t chunk_size) { return chunk_size < copy_below; }
  bool due() const { return pending() >= send_from; }

  /// The parts to write next, pending bytes first, then `extra`: how many of `parts` it filled.
  int gather(std::string_view extra, iovec (&parts)[2]) {
    int count = 0;
    if (const size_t left = pending(); left > 0) parts[count++] = {buffer_.data() + sent_, left};
    if (!extra.empty()) parts[count++] = {const_cast<char*>(extra.data()), extra.size()};
    return count;
  }

  /// Notes that `n` bytes of the last gather went out, removing from `extra` what was its.
  /// Once all of the buffer went out it starts again from its front.
  void sent(size_t n, std::string_view& extra) {
    const size_t from_buffer = std::min(n, pending());
    sent_ += from_buffer;
    extra.remove_prefix(n - from_buffer);
    if (sent_ == buffer_.size()) {
      buffer_.clear();
      sent_ = 0;
    }
  }

  /// Empties the queue for another connection; a buffer that grew beyond `keep_capacity` is
  /// given up for one of the initial size, so spares stay small.
  void reset(size_t keep_capacity) {
    buffer_.clear();
    sent_ = 0;
    if (buffer_.capacity() <= keep_capacity) return;
    // Swapped, not assigned: assigning an empty string keeps the large buffer.
    std::string standard;
    standard.reserve(initial_size);
    buffer_.swap(standard);
  }

 private:
  std::string buffer_;
  size_t sent_ = 0;
};

}  // namespace postern::http1
