/*
 * Works out how many processors the process may use: the count comes from the probe's affinity
 * call, or from its online call when that gives nothing, and is then capped by the control group's
 * CPU quota. The quota is read by one function per cgroup version, and smallest_limit applies the
 * fitting one to the group's folder and its parents.
 */
#include "machine/parallelism.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "machine/cgroup_files.h"
#include "runtime/cpu_pinning.h"

namespace postern::machine {

namespace fs = std::filesystem;

namespace {

// Divides and rounds down: 250000 over 100000 gives 2, while 50000 over 100000 gives 0 and is
// raised to 1. A negative quota (v1's -1) means no limit, and the period check also prevents a
// division by zero.
std::optional<unsigned> whole_cpus(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota < 0 || *period <= 0) return std::nullopt;
  // A quota below one period still lets the process run.
  return static_cast<unsigned>(std::clamp<int64_t>(*quota / *period, 1, UINT32_MAX));
}

/// cgroup v2: cpu.max holds "max <period>" (no limit) or "<quota> <period>".
std::optional<unsigned> v2_limit_at(const fs::path& dir) {
  auto text = cgroup::read_file(dir / "cpu.max");
  if (!text) return std::nullopt;
  auto fields = cgroup::split(cgroup::trim(*text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return whole_cpus(cgroup::parse_int(fields[0]), cgroup::parse_int(fields[1]));
}

/// cgroup v1: cpu.cfs_quota_us (-1 for no limit) and cpu.cfs_period_us.
std::optional<unsigned> v1_limit_at(const fs::path& dir) {
  auto quota = cgroup::read_file(dir / "cpu.cfs_quota_us");
  auto period = cgroup::read_file(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return whole_cpus(cgroup::parse_int(*quota), cgroup::parse_int(*period));
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(const fs::path& root) {
  auto group = cgroup::group_folders(root, "cpu", {"sys/fs/cgroup/cpu", "sys/fs/cgroup/cpu,cpuacct"});
  if (!group) return std::nullopt;
  return cgroup::smallest_limit(*group, v2_limit_at, v1_limit_at);
}

ParallelismProbe ParallelismProbe::system() {
  ParallelismProbe probe;
  // A failed affinity query becomes 0, which sends available_parallelism on to the online count.
  probe.affinity_count = [] { return static_cast<long>(runtime::allowed_cpu_count().value_or(0)); };
  probe.online_count = [] { return ::sysconf(_SC_NPROCESSORS_ONLN); };
  return probe;
}

std::optional<unsigned> available_parallelism(const ParallelismProbe& probe) {
  long count = probe.affinity_count ? probe.affinity_count() : 0;
  if (count <= 0) count = probe.online_count ? probe.online_count() : -1;
  if (count <= 0) return std::nullopt;
  unsigned cpus = static_cast<unsigned>(std::min<long>(count, UINT32_MAX));
  if (auto limit = cgroup_cpu_limit(probe.root)) cpus = std::min(cpus, *limit);
  return cpus;
}

}  // namespace postern::machine
