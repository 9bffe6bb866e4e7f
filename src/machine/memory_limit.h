#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace postern::machine {

/// The memory limit of the process's control group in bytes: the smallest of cgroup v2's
/// memory.max (v1: memory.limit_in_bytes) at its group and at each group above it.
/// Nothing when no limit applies or none can be read.
std::optional<uint64_t> cgroup_memory_limit(const std::filesystem::path& root);

}  // namespace postern::machine
