#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "http1/request_head_parser.h"

namespace postern::http1 {

/// The standard size of an input block.
inline constexpr size_t initial_buffer_size = 8192;
/// Fewer free bytes than this make a read move or grow the buffer first.
inline constexpr size_t read_low_water = 1024;
/// Room for the longest head the parser waits for, with the low water still free.
inline constexpr size_t max_input_capacity = max_incomplete_head + read_low_water;

/// A byte queue: bytes are appended at the end and consumed from the front. Holds no
/// memory while empty and released.
class IoBuffer {
 public:
  size_t size() const { return end_ - start_; }
  bool empty() const { return end_ == start_; }
  const char* data() const { return data_.get() + start_; }
  std::string_view view() const { return {data(), size()}; }
  size_t capacity() const { return capacity_; }

  void consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  /// Prepares a write at write_ptr(): a buffer without memory takes the standard block
  /// `spare` (or a new one when that is empty), a buffer held at the size of its bytes
  /// (shrink_to_fit) moves them back into one, and when less than `read_low_water` bytes are
  /// free the bytes move to the front. Returns the capacity to grow_to() when still less than
  /// `read_low_water` are free, zero when enough are: at least a standard block's worth free,
  /// doubled so that a long head costs a few copies, and not beyond `max_input_capacity`
  /// unless `read_low_water` free bytes need more.
  size_t prepare_write(std::unique_ptr<char[]>& spare) {
    if (!data_) {
      data_ = spare ? std::move(spare) : std::make_unique_for_overwrite<char[]>(initial_buffer_size);
      capacity_ = initial_buffer_size;
    }
    if (capacity_ - end_ >= read_low_water) return 0;
    if (capacity_ < initial_buffer_size) {
      move_to(spare ? std::move(spare) : std::make_unique_for_overwrite<char[]>(initial_buffer_size),
              initial_buffer_size);
    } else if (start_ > 0) {
      std::memmove(data_.get(), data_.get() + start_, size());
      end_ -= start_;
      start_ = 0;
    }
    if (capacity_ - end_ >= read_low_water) return 0;
    return std::max(std::min(std::max(2 * capacity_, end_ + initial_buffer_size), max_input_capacity),
                    end_ + read_low_water);
  }

  /// Moves the bytes to a block of `new_capacity` (at least size()).
  void grow_to(size_t new_capacity) { move_to(std::make_unique_for_overwrite<char[]>(new_capacity), new_capacity); }

  /// Holds the bytes in no more memory than they take, for a wait that may be long: none
  /// when empty, else a block of their own size, giving the standard block to `spare` when
  /// that is free. More than a standard block's worth stays where it is.
  void shrink_to_fit(std::unique_ptr<char[]>& spare) {
    if (empty()) {
      release(spare);
      return;
    }
    if (size() == capacity_ || size() > initial_buffer_size) return;
    std::unique_ptr<char[]> held = std::move(data_);
    const bool standard = capacity_ == initial_buffer_size;
    const size_t n = size();
    data_ = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(data_.get(), held.get() + start_, n);
    start_ = 0;
    end_ = capacity_ = n;
    if (standard && !spare) spare = std::move(held);
  }

  char* write_ptr() { return data_.get() + end_; }
  size_t free_space() const { return capacity_ - end_; }
  void commit(size_t n) { end_ += n; }

  /// Returns the memory once empty: a standard block into `spare` when that is free.
  void release(std::unique_ptr<char[]>& spare) {
    if (!data_ || !empty()) return;
    if (capacity_ == initial_buffer_size && !spare) spare = std::move(data_);
    data_.reset();
    capacity_ = 0;
  }

 private:
  void move_to(std::unique_ptr<char[]> block, size_t capacity) {
    std::memcpy(block.get(), data_.get() + start_, size());
    end_ = size();
    start_ = 0;
    data_ = std::move(block);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace postern::http1
