#include "machine/memory_limit.h"

#include "machine/cgroup_files.h"

namespace postern::machine {

namespace fs = std::filesystem;

namespace {

// cgroup v1 writes "no limit" as the largest page-aligned 64-bit count (near 2^63).
constexpr int64_t v1_unlimited_from = int64_t{1} << 62;

/// cgroup v2: memory.max holds "max" (no limit) or a byte count.
std::optional<uint64_t> v2_limit_at(const fs::path& dir) {
  auto text = cgroup::read_file(dir / "memory.max");
  if (!text || cgroup::trim(*text) == "max") return std::nullopt;
  auto bytes = cgroup::parse_int(*text);
  if (!bytes || *bytes < 0) return std::nullopt;
  return static_cast<uint64_t>(*bytes);
}

/// cgroup v1: memory.limit_in_bytes.
std::optional<uint64_t> v1_limit_at(const fs::path& dir) {
  auto text = cgroup::read_file(dir / "memory.limit_in_bytes");
  if (!text) return std::nullopt;
  auto bytes = cgroup::parse_int(*text);
  if (!bytes || *bytes < 0 || *bytes >= v1_unlimited_from) return std::nullopt;
  return static_cast<uint64_t>(*bytes);
}

}  // namespace

std::optional<uint64_t> cgroup_memory_limit(const fs::path& root) {
  auto group = cgroup::group_folders(root, "memory", {"sys/fs/cgroup/memory"});
  if (!group) return std::nullopt;
  return cgroup::smallest_limit(*group, v2_limit_at, v1_limit_at);
}

}  // namespace postern::machine
