/*
 * Works out how many processors the process may use and shapes the worker pool from that number.
 * available_parallelism takes the affinity count, or the online count when that is not positive,
 * and lowers it to the limit that cgroup_cpu_limit finds; pool_shape turns the result into workers
 * and blocking threads. Limits come from the v2 or the v1 control-group files, and a limit file
 * that is missing or malformed counts as no limit at that level.
 */
#include "server/parallelism.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace postern::server {

namespace fs = std::filesystem;

namespace {

// Streams to the end instead of asking for a size, since files under proc report a size of zero.
// An empty file gives an empty string, not nothing.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parts are views into the text, so the caller's string has to outlive them. Empty parts are
// kept and there is always at least one, which makes fields[0] valid even for an empty line.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

std::optional<int64_t> parse_int(std::string_view text) {
  text = trim(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text has to be a number: "12x", an empty text and a value beyond int64_t all
  // give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// Joins an absolute path from a system file below the probe's root.
fs::path under(const fs::path& root, std::string_view absolute) {
  // Joining with an absolute path would discard the root, so the leading slashes have to go first.
  std::string_view relative = absolute;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return relative.empty() ? root : root / fs::path(relative);
}

std::optional<unsigned> whole_cpus(std::optional<int64_t> quota, std::optional<int64_t> period) {
  // A negative quota means no limit, and the check on the period also keeps the division below
  // from dividing by zero.
  if (!quota || !period || *quota < 0 || *period <= 0) return std::nullopt;
  // A quota below one period still lets the process run.
  return static_cast<unsigned>(std::clamp<int64_t>(*quota / *period, 1, UINT32_MAX));
}

/// cgroup v2: cpu.max holds "max <period>" (no limit) or "<quota> <period>".
std::optional<unsigned> v2_limit_at(const fs::path& dir) {
  auto text = read_file(dir / "cpu.max");
  if (!text) return std::nullopt;
  auto fields = split(trim(*text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return whole_cpus(parse_int(fields[0]), parse_int(fields[1]));
}

/// cgroup v1: cpu.cfs_quota_us (-1 for no limit) and cpu.cfs_period_us.
std::optional<unsigned> v1_limit_at(const fs::path& dir) {
  auto quota = read_file(dir / "cpu.cfs_quota_us");
  auto period = read_file(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return whole_cpus(parse_int(*quota), parse_int(*period));
}

/// The smallest limit at the group's folder and at each level above it, up to the mount.
std::optional<unsigned> smallest_limit(const fs::path& mount, std::string_view group,
                                       std::optional<unsigned> (*limit_at)(const fs::path& dir)) {
  std::optional<unsigned> best;
  // With mount /sys/fs/cgroup and group /a/b this looks at a/b, then a, then the mount itself,
  // because a parent's limit binds its children too.
  for (fs::path dir = under(mount, group);; dir = dir.parent_path()) {
    auto limit = limit_at(dir);
    if (limit && (!best || *limit < *best)) best = limit;
    // The later two conditions end the climb for a path that never equals the mount exactly.
    if (dir == mount || dir.parent_path() == dir || dir.parent_path().native().size() < mount.native().size()) break;
  }
  return best;
}

bool lists_cpu_controller(std::string_view controllers) {
  for (auto name : split(controllers, ',')) {
    if (name == "cpu") return true;
  }
  return false;
}

/// The v1 cpu controller's mount point and mount root, from mountinfo.
std::optional<std::pair<std::string, std::string>> v1_cpu_mount(const fs::path& root) {
  auto text = read_file(root / "proc/self/mountinfo");
  if (!text) return std::nullopt;
  for (auto line : split(*text, '\n')) {
    auto fields = split(line, ' ');
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields varies, so the later columns are counted from the dash;
    // dash[3] is only valid with four fields left. The empty piece after the last newline is
    // dropped here too.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    if (dash[1] != "cgroup" || !lists_cpu_controller(dash[3])) continue;
    // Super-options hold more than controller names ("rw,cpu,cpuacct"); that is fine.
    return std::pair{std::string(fields[4]), std::string(fields[3])};
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(const fs::path& root) {
  auto cgroups = read_file(root / "proc/self/cgroup");
  if (!cgroups) return std::nullopt;
  fs::path v2_mount = root / "sys/fs/cgroup";
  std::error_code ec;
  bool v2 = fs::exists(v2_mount / "cgroup.controllers", ec);

  for (auto line : split(*cgroups, '\n')) {
    auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    // The path itself may hold ':'; it is everything after the second one.
    std::string_view group = line.substr(fields[0].size() + fields[1].size() + 2);
    if (v2) {
      // Under v2 the process's group is the line starting with "0::"; other lines are passed over.
      if (fields[0] == "0" && fields[1].empty()) return smallest_limit(v2_mount, group, v2_limit_at);
      continue;
    }
    if (!lists_cpu_controller(fields[1])) continue;
    if (auto mount = v1_cpu_mount(root)) {
      std::string_view relative = group;
      // A group below the mount's own root is found relative to it.
      if (mount->second != "/" && relative.starts_with(mount->second)) relative.remove_prefix(mount->second.size());
      return smallest_limit(under(root, mount->first), relative, v1_limit_at);
    }
    for (const char* fallback : {"sys/fs/cgroup/cpu", "sys/fs/cgroup/cpu,cpuacct"}) {
      if (fs::is_directory(root / fallback, ec)) return smallest_limit(root / fallback, group, v1_limit_at);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

ParallelismProbe ParallelismProbe::system() {
  ParallelismProbe probe;
  probe.affinity_count = [] {
    cpu_set_t set;  // 1024 processors
    CPU_ZERO(&set);
    // The call fails when the kernel's mask does not fit the set; the 0 then makes
    // available_parallelism use the online count.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0L;
    return static_cast<long>(CPU_COUNT(&set));
  };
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

PoolShape pool_shape(std::optional<unsigned> parallelism) {
  // Zero is caught here because the parallelism is the divisor below.
  if (!parallelism || *parallelism == 0) return fallback_pool_shape;
  // 8 processors give 8 workers with 64 blocking threads each; 1024 give 512 workers, and the
  // share of 512 / 1024 = 0 is raised to 1.
  return PoolShape{std::min(*parallelism, max_workers), std::max(1u, blocking_threads_in_all / *parallelism)};
}

}  // namespace postern::server
