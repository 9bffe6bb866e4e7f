#pragma once

#include <atomic>
#include <cstddef>

namespace postern::http1 {

/// The head memory of a process without a memory limit: room for 512 heads of the
/// largest size at once.
inline constexpr size_t default_head_memory = size_t{64} << 20;

/// The input memory that unfinished request heads of the whole process may hold beyond
/// each connection's standard block. A head arrives before any credential can be checked,
/// so without one ceiling for all workers anyone who can connect decides how much the
/// process holds. Shared by every worker's service: the one count of the HTTP layer that
/// crosses threads, an atomic that orders nothing else, so relaxed operations suffice.
class HeadBudget {
 public:
  explicit HeadBudget(size_t limit) : limit_(limit) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  /// Takes `bytes` if that many are left; false, taking nothing, when they are not.
  bool try_reserve(size_t bytes) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }

  /// Gives back bytes taken. The count never goes below zero, so a release too many
  /// cannot turn into room beyond the limit.
  void release(size_t bytes) {
    size_t used = used_.load(std::memory_order_relaxed);
    while (!used_.compare_exchange_weak(used, used > bytes ? used - bytes : 0, std::memory_order_relaxed)) {
    }
  }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace postern::http1
