#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postern::machine {

/// Reading the process's control-group files below a root that tests can move.
namespace cgroup {

std::optional<std::string> read_file(const std::filesystem::path& path);
std::vector<std::string_view> split(std::string_view text, char separator);
std::string_view trim(std::string_view text);
/// A whole decimal number, blanks and a final newline aside.
std::optional<int64_t> parse_int(std::string_view text);

/// Where a controller's settings for the process's own group live.
struct GroupFolders {
  /// The unified hierarchy (v2, file names without the controller's v1 spelling).
  bool unified = false;
  /// The group's folder, then each folder above it up to the hierarchy's mount.
  std::vector<std::filesystem::path> folders;
};

/// The folders of `controller` ("cpu", "memory") for the process, from proc/self/cgroup
/// and proc/self/mountinfo below `root`; a v1 hierarchy missing from mountinfo is looked
/// for at `v1_fallbacks` (relative to `root`). Nothing when none can be found.
std::optional<GroupFolders> group_folders(const std::filesystem::path& root, std::string_view controller,
                                          const std::vector<std::string_view>& v1_fallbacks);

/// The smallest limit set at the group's folder or at any level above it, each read by
/// `v2_at` in the unified hierarchy, by `v1_at` in a v1 one; nothing when none is set.
template <class Limit>
std::optional<Limit> smallest_limit(const GroupFolders& group,
                                    std::optional<Limit> (*v2_at)(const std::filesystem::path&),
                                    std::optional<Limit> (*v1_at)(const std::filesystem::path&)) {
  const auto limit_at = group.unified ? v2_at : v1_at;
  std::optional<Limit> best;
  for (const std::filesystem::path& dir : group.folders) {
    auto limit = limit_at(dir);
    if (limit && (!best || *limit < *best)) best = limit;
  }
  return best;
}

}  // namespace cgroup
}  // namespace postern::machine
