#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>

namespace postern::server {

/// One worker's count of handed-off connections that have not ended, shared by the Acceptor
/// (increments) and the worker (decrements). The word is 1 + open connections.
class ConnectionCounter {
 public:
  static constexpr uint64_t default_limit = 25600;

  // A limit of 1 could never announce availability again (the announcement needs two
  // decrements after the limit was hit), so the smallest limit is 2.
  explicit ConnectionCounter(uint64_t limit = default_limit) : limit_(std::max<uint64_t>(limit, 2)) {}

  /// One hand-off; true when it gave the worker its limit-th concurrent connection.
  bool increment() { return value_.fetch_add(1, std::memory_order_acq_rel) == limit_; }
  /// One connection finished; true when the worker must announce it is below its limit.
  bool decrement() {
    const uint64_t before = value_.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 1 && "a connection counted down twice");
    return before == limit_;
  }

  uint64_t open() const { return value_.load(std::memory_order_acquire) - 1; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> value_{1};
};

}  // namespace postern::server
