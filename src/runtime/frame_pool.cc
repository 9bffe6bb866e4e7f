/*
 * Recycles heap blocks through per-thread stacks, one per 64-byte size class: allocate pops a head
 * or falls back to operator new, and deallocate pushes the block or frees it. The first pooled
 * return on a thread takes the cold path, which registers the thread-exit closer before keeping
 * anything. Blocks carry no header, so callers must return a block with the size they asked for.
 */
#include "runtime/frame_pool.h"

#include <sanitizer/asan_interface.h>

#include <new>

namespace postern::runtime {

namespace {
// Trivially destructible, so it stays usable while other thread-local objects are torn
// down; the closer below frees its blocks when the thread ends.
thread_local constinit FramePool thread_pool;

struct PoolCloser {
  ~PoolCloser() { thread_pool.close(); }
};

// Both are no-ops outside the address checker's build.
void poison(void* block, size_t size) { ASAN_POISON_MEMORY_REGION(block, size); }
void unpoison(void* block, size_t size) { ASAN_UNPOISON_MEMORY_REGION(block, size); }
}  // namespace

FramePool& FramePool::local() noexcept { return thread_pool; }

void* FramePool::allocate(size_t size) {
  if (size > largest) return ::operator new(size);
  const size_t cls = class_of(size);
  if (FreeBlock* block = heads_[cls]) {
    unpoison(block, sizeof(FreeBlock));
    heads_[cls] = block->next;
    --counts_[cls];
    // Opens only the requested bytes; the rest stays poisoned from keep.
    unpoison(block, size);
    return block;
  }
  void* block = ::operator new(class_size(cls));
  // For example, 100 bytes fall in class 1, whose blocks hold 128, so the last 28 are poisoned.
  poison(static_cast<char*>(block) + size, class_size(cls) - size);
  return block;
}

void FramePool::deallocate(void* block, size_t size) noexcept {
  if (size > largest) {
    ::operator delete(block, size);
    return;
  }
  const size_t cls = class_of(size);
  if (!keeping_ || counts_[cls] >= keep_per_class) [[unlikely]] {
    deallocate_rarely(block, cls);
    return;
  }
  keep(block, cls);
}

void FramePool::deallocate_rarely(void* block, size_t cls) noexcept {
  if (closed_ || counts_[cls] >= keep_per_class) {
    // The tail may still be poisoned from allocate, so the whole block is opened before the heap
    // gets it back.
    unpoison(block, class_size(cls));
    ::operator delete(block, class_size(cls));
    return;
  }
  // Passing the declaration once per thread registers the destructor that closes this pool at
  // thread exit.
  if (this == &thread_pool) {
    thread_local PoolCloser closer;
    (void)closer;
  }
  keeping_ = true;
  keep(block, cls);
}

void FramePool::keep(void* block, size_t cls) noexcept {
  unpoison(block, sizeof(FreeBlock));
  heads_[cls] = new (block) FreeBlock{heads_[cls]};
  ++counts_[cls];
  poison(block, class_size(cls));
}

void FramePool::shrink_to(size_t keep) noexcept {
  for (size_t cls = 0; cls < classes; ++cls) {
    if (counts_[cls] <= keep) continue;
    // The head is the warmest block: keep the first `keep` of the list, free its tail.
    FreeBlock* tail = heads_[cls];
    FreeBlock* last_kept = nullptr;
    // The count exceeds keep, so the walk cannot run off the list: with 20 kept and keep 8, it
    // stops after the eighth and 12 are freed.
    for (size_t i = 0; i < keep; ++i) {
      last_kept = tail;
      unpoison(last_kept, sizeof(FreeBlock));
      tail = last_kept->next;
      poison(last_kept, sizeof(FreeBlock));
    }
    if (last_kept == nullptr) {
      heads_[cls] = nullptr;
    } else {
      unpoison(last_kept, sizeof(FreeBlock));
      last_kept->next = nullptr;
      poison(last_kept, sizeof(FreeBlock));
    }
    while (tail != nullptr) {
      unpoison(tail, class_size(cls));
      FreeBlock* next = tail->next;
      ::operator delete(tail, class_size(cls));
      tail = next;
    }
    counts_[cls] = static_cast<uint16_t>(keep);
  }
}

void FramePool::close() noexcept {
  // Set first, so returns during the rest of thread teardown are freed instead of refilling the
  // lists.
  closed_ = true;
  keeping_ = false;
  for (size_t cls = 0; cls < classes; ++cls) {
    while (FreeBlock* block = heads_[cls]) {
      unpoison(block, class_size(cls));
      heads_[cls] = block->next;
      ::operator delete(block, class_size(cls));
    }
    counts_[cls] = 0;
  }
}

void* allocate_block(size_t size) {
  if constexpr (!frames_pooled) return ::operator new(size);
  return thread_pool.allocate(size);
}

void deallocate_block(void* block, size_t size) noexcept {
  if constexpr (!frames_pooled) return ::operator delete(block, size);
  thread_pool.deallocate(block, size);
}

}  // namespace postern::runtime
