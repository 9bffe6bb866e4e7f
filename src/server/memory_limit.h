#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "http1/head_budget.h"

namespace postern::server {

/// The memory limit of the process's control group in bytes: the smallest of cgroup v2's
/// memory.max (v1: memory.limit_in_bytes) at its group and at each group above it.
/// Nothing when no limit applies or none can be read.
std::optional<uint64_t> cgroup_memory_limit(const std::filesystem::path& root);

/// The memory that request heads of the whole process may hold beyond each connection's
/// standard input block, for a process under `memory_limit`: an eighth of it, at most the
/// default. The rest is left to the connections' standard blocks, their sockets and the
/// answers.
inline uint64_t head_memory_budget(std::optional<uint64_t> memory_limit) {
  const uint64_t most = http1::default_head_memory;
  return memory_limit ? std::min(most, *memory_limit / 8) : most;
}

}  // namespace postern::server
