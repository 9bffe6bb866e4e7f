#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "http1/head_budget.h"

namespace postern::server {

/// Worker count and per-worker blocking-thread cap derived from the parallelism.
struct PoolShape {
  unsigned workers;
  unsigned blocking_cap;
};

inline constexpr unsigned max_workers = 512;
/// Blocking threads of the whole process, shared out evenly among its workers.
inline constexpr unsigned blocking_threads_in_all = 512;
/// What a worker may use when the parallelism cannot be determined; also the settings' defaults.
inline constexpr PoolShape fallback_pool_shape{2, 256};

PoolShape pool_shape(std::optional<unsigned> parallelism);

/// The memory that request heads of the whole process may hold beyond each connection's
/// standard input block, for a process under `memory_limit`: an eighth of it, at most the
/// default. The rest is left to the connections' standard blocks, their sockets and the
/// answers.
inline uint64_t head_memory_budget(std::optional<uint64_t> memory_limit) {
  const uint64_t most = http1::default_head_memory;
  return memory_limit ? std::min(most, *memory_limit / 8) : most;
}

}  // namespace postern::server
