#pragma once

#include <array>
#include <cstddef>

#include "server/sizing.h"

namespace postern::server {

/// Which workers may receive connections: one bit per worker index below `max_workers`.
/// Owned by the accept thread alone.
class AvailabilitySet {
 public:
  static constexpr size_t capacity = max_workers;

  /// False (and nothing set) for an index outside 0..capacity-1.
  bool set(size_t index) {
    if (index >= capacity) return false;
    words_[index / word_bits] |= one << (index % word_bits);
    return true;
  }
  void clear(size_t index) {
    if (index < capacity) words_[index / word_bits] &= ~(one << (index % word_bits));
  }
  bool test(size_t index) const {
    return index < capacity && (words_[index / word_bits] >> (index % word_bits) & 1) != 0;
  }
  bool any() const {
    for (auto w : words_) {
      if (w != 0) return true;
    }
    return false;
  }

 private:
  using Word = unsigned __int128;
  static constexpr size_t word_bits = 128;
  static constexpr Word one = 1;
  std::array<Word, capacity / word_bits> words_{};
};

}  // namespace postern::server
