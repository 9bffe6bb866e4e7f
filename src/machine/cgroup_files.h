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

}  // namespace cgroup
}  // namespace postern::machine
