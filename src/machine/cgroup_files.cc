/*
 * Finds the folders that hold a controller's settings for the current process, and supplies the
 * small text readers that the limit probes use there. group_folders takes the process's group from
 * proc/self/cgroup, decides between the unified and the v1 layout, and for v1 asks mountinfo where
 * the controller is mounted. The path is then climbed up to the mount, since a parent's limit also
 * binds its children. The pieces from split and trim are views, so the text read must outlive
 * them.
 */
#include "machine/cgroup_files.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace postern::machine::cgroup {

namespace fs = std::filesystem;

namespace {

/// Joins an absolute path from a system file below the probe's root.
fs::path under(const fs::path& root, std::string_view absolute) {
  // Appending an absolute path with operator/ would replace root, so leading slashes go first.
  std::string_view relative = absolute;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // Appending an empty path would add a trailing separator, and the result would no longer equal
  // the mount in folders_up_to.
  return relative.empty() ? root : root / fs::path(relative);
}

bool lists_controller(std::string_view controllers, std::string_view controller) {
  for (auto name : split(controllers, ',')) {
    if (name == controller) return true;
  }
  return false;
}

/// The v1 controller's mount point and mount root, from mountinfo.
std::optional<std::pair<std::string, std::string>> v1_mount(const fs::path& root, std::string_view controller) {
  auto text = read_file(root / "proc/self/mountinfo");
  if (!text) return std::nullopt;
  for (auto line : split(*text, '\n')) {
    auto fields = split(line, ' ');
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields varies, so the later part is addressed from the dash: dash[1]
    // is the type, dash[3] the super-options. These checks keep both and fields[4] in range, and
    // skip the empty piece after the last newline.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    if (dash[1] != "cgroup" || !lists_controller(dash[3], controller)) continue;
    // Super-options hold more than controller names ("rw,cpu,cpuacct"); that is fine.
    return std::pair{std::string(fields[4]), std::string(fields[3])};
  }
  return std::nullopt;
}

/// The group's folder and each level above it, up to the mount.
std::vector<fs::path> folders_up_to(const fs::path& mount, std::string_view group) {
  std::vector<fs::path> folders;
  // For mount /sys/fs/cgroup and group /a/b this gives /sys/fs/cgroup/a/b, /sys/fs/cgroup/a and
  // /sys/fs/cgroup. The other two tests end the climb at the file-system root, or once the
  // parent's text is shorter than the mount's.
  for (fs::path dir = under(mount, group);; dir = dir.parent_path()) {
    folders.push_back(dir);
    if (dir == mount || dir.parent_path() == dir || dir.parent_path().native().size() < mount.native().size()) break;
  }
  return folders;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  // Text that goes on after the number, as in "12x", is refused like an empty or overflowing one;
  // a minus sign is accepted.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<GroupFolders> group_folders(const fs::path& root, std::string_view controller,
                                          const std::vector<std::string_view>& v1_fallbacks) {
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
      if (fields[0] == "0" && fields[1].empty()) return GroupFolders{true, folders_up_to(v2_mount, group)};
      continue;
    }
    if (!lists_controller(fields[1], controller)) continue;
    if (auto mount = v1_mount(root, controller)) {
      // With mount root /docker/c1, the group /docker/c1/app becomes /app; a group equal to that
      // root becomes empty, which stands for the mount itself.
      std::string_view relative = group;
      // A group below the mount's own root is found relative to it.
      if (mount->second != "/" && relative.starts_with(mount->second)) relative.remove_prefix(mount->second.size());
      return GroupFolders{false, folders_up_to(under(root, mount->first), relative)};
    }
    for (std::string_view fallback : v1_fallbacks) {
      if (fs::is_directory(root / fallback, ec)) return GroupFolders{false, folders_up_to(root / fallback, group)};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace postern::machine::cgroup
