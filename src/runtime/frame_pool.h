#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/sanitizers.h"

namespace postern::runtime {

// The thread checker keeps the heap path: a frame's free is the end of life against which it
// reports a late access from another thread. The address checker runs the pool, which
// poisons each block while it is kept.
inline constexpr bool frames_pooled = !thread_sanitized;

/// Free lists of equal-sized blocks, one list per size class. Coroutine frames and small
/// body chunks come from the pool of the thread that makes them (each worker's loop thread
/// has its own), so a request's tasks and buffers cost no trip to the global heap once warm.
///
/// A block may be returned on another thread than the one that took it: every block is a
/// plain heap block of its class's size, so any thread's list can keep it.
///
/// Under the address checker a kept block is poisoned, and so is the part of a block beyond
/// the size asked for: a use after return or past the end fails there as it would on the heap.
class FramePool {
 public:
  static constexpr size_t granule = 64;
  /// Larger blocks go to the heap and back directly.
  static constexpr size_t largest = 8192;
  /// Blocks kept per class; beyond that a returned block is freed.
  static constexpr size_t keep_per_class = 256;

  constexpr FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  void* allocate(size_t size);
  void deallocate(void* block, size_t size) noexcept;
  /// Blocks kept per class once a burst is over (see shrink_to).
  static constexpr size_t keep_after_burst = 8;

  /// Frees the kept blocks of each class beyond the `keep` most recently returned, so a
  /// burst's frames go back to the allocator; the pool goes on keeping later returns.
  void shrink_to(size_t keep) noexcept;
  /// Frees every kept block; later returns are freed at once.
  void close() noexcept;
  size_t kept(size_t size) const { return size > largest ? 0 : counts_[class_of(size)]; }

  /// The pool of the calling thread.
  static FramePool& local() noexcept;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr size_t classes = largest / granule;
  static constexpr size_t class_of(size_t size) { return size == 0 ? 0 : (size - 1) / granule; }
  static constexpr size_t class_size(size_t cls) { return (cls + 1) * granule; }

  /// Every return that the inline path does not take: the first, a full class, a closed pool.
  [[gnu::cold, gnu::noinline]] void deallocate_rarely(void* block, size_t cls) noexcept;
  void keep(void* block, size_t cls) noexcept;

  FreeBlock* heads_[classes] = {};
  uint16_t counts_[classes] = {};
  // Set once the thread's closer is registered and cleared by close(): one test on the
  // common path for both.
  bool keeping_ = false;
  bool closed_ = false;
};

/// Blocks from the calling thread's pool when frames_pooled, from the heap otherwise.
void* allocate_block(size_t size);
void deallocate_block(void* block, size_t size) noexcept;

}  // namespace postern::runtime
