#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http1/spare_list.h"

namespace postern::server::http1 {

inline constexpr size_t initial_buffer_size = 8192;
// Output starts smaller: it holds heads and small bodies; large chunks bypass it.
inline constexpr size_t initial_output_size = 4096;
// Spares a worker keeps for reuse: `spare_keep` when idle, at most `spare_cap` at its peak.
inline constexpr size_t spare_keep = 16;
inline constexpr size_t spare_cap = 4096;

/// Free 8 KiB blocks and response strings of one worker, so connections can give their
/// buffers back while they idle without paying malloc and free on every request.
class BufferPool {
 public:
  std::string take_string() {
    if (strings_.empty()) {
      std::string s;
      s.reserve(initial_output_size);
      return s;
    }
    return strings_.take();
  }
  void give_string(std::string s, size_t limit) {
    if (s.capacity() < initial_output_size || s.capacity() > 4 * initial_buffer_size) return;
    s.clear();
    strings_.give(s, limit);
  }

  std::unique_ptr<char[]> take() {
    if (blocks_.empty()) return std::make_unique_for_overwrite<char[]>(initial_buffer_size);
    return blocks_.take();
  }
  void give(std::unique_ptr<char[]> block, size_t limit) { blocks_.give(block, limit); }

  /// Frees what a past burst left unused (called twice a second).
  void trim() {
    blocks_.trim();
    strings_.trim();
  }

 private:
  SpareList<std::unique_ptr<char[]>> blocks_{spare_keep, spare_cap};
  SpareList<std::string> strings_{spare_keep, spare_cap};
};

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

  /// Makes room so that at least `want_free` bytes can be written at write_ptr(); when
  /// less than `low_water` bytes are free it grows so that `want_free` are.
  void reserve_free(BufferPool& pool, size_t low_water, size_t want_free) {
    if (!data_) {
      data_ = pool.take();
      capacity_ = initial_buffer_size;
    }
    if (capacity_ - end_ >= low_water) return;
    if (start_ > 0) {
      std::memmove(data_.get(), data_.get() + start_, size());
      end_ -= start_;
      start_ = 0;
      if (capacity_ - end_ >= low_water) return;
    }
    grow(end_ + want_free);
  }
  char* write_ptr() { return data_.get() + end_; }
  size_t free_space() const { return capacity_ - end_; }
  void commit(size_t n) { end_ += n; }

  void append(BufferPool& pool, std::string_view bytes) {
    if (free_space() < bytes.size() || !data_) {
      if (!data_) {
        data_ = pool.take();
        capacity_ = initial_buffer_size;
      }
      if (start_ > 0) {
        std::memmove(data_.get(), data_.get() + start_, size());
        end_ -= start_;
        start_ = 0;
      }
      if (free_space() < bytes.size()) grow(std::max(end_ + bytes.size(), capacity_ * 2));
    }
    std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
  }

  /// Returns the memory (to the pool when it is a standard block) once empty.
  void release(BufferPool& pool, size_t spare_limit) {
    if (!data_ || !empty()) return;
    if (capacity_ == initial_buffer_size) pool.give(std::move(data_), spare_limit);
    data_.reset();
    capacity_ = 0;
  }

 private:
  void grow(size_t new_capacity) {
    auto bigger = std::make_unique_for_overwrite<char[]>(new_capacity);
    std::memcpy(bigger.get(), data_.get() + start_, size());
    end_ = size();
    start_ = 0;
    data_ = std::move(bigger);
    capacity_ = new_capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace postern::server::http1
