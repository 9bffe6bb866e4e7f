#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace postern::machine {

/// Where the processor count comes from; tests move the file-system root and replace
/// the two system calls.
struct ParallelismProbe {
  /// Holds proc/self/cgroup, proc/self/mountinfo and sys/fs/cgroup; mount points read
  /// from mountinfo are taken below it too.
  std::filesystem::path root = "/";
  /// Processors in the affinity mask; 0 when the call fails.
  std::function<long()> affinity_count;
  /// sysconf(_SC_NPROCESSORS_ONLN); -1 or 0 when unknown.
  std::function<long()> online_count;

  /// The running system.
  static ParallelismProbe system();
};

/// The processors the process may use: the smaller of the affinity (or online) count
/// and the control group's CPU limit. Nothing when it cannot be determined.
std::optional<unsigned> available_parallelism(const ParallelismProbe& probe);

/// The CPU limit of the process's control group in whole processors (at least 1);
/// nothing when no limit applies or none can be read.
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root);

}  // namespace postern::machine
