/*
 * Builds small fake proc and sys trees in temporary directories and checks the memory limit that
 * cgroup_memory_limit reads from them. A table row gives the files to write, with paths relative
 * to the root, and the expected byte count, or nullopt where no limit applies. The loop makes a
 * new root per row, so the files of one row are not seen by the next.
 */
#include "machine/memory_limit.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace postern::machine {
namespace {

const std::string v2_self = "0::/kubepods/pod1/app\n";
// The memory entry comes second, so the reader has to choose by controller name and not by
// position.
const std::string v1_self = "12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n";
// The fourth field is the mount's root and the fifth its mount point: root / and group /docker/abc
// lead to sys/fs/cgroup/memory/docker/abc.
const std::string v1_mountinfo =
    "30 25 0:26 / /sys/fs/cgroup/memory rw,nosuid shared:10 - cgroup cgroup rw,memory\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:11 - cgroup cgroup rw,cpu,cpuacct\n";

struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  std::optional<uint64_t> limit;
};

// The smallest limit from the group upwards decides: 200000000 on app, max on pod1 and 100000000
// on kubepods give 100000000. The v1 number for no limit is 2^63 - 4096, and text that is not a
// number counts as no limit.
TEST(MemoryLimit, FromControlGroups) {
  // clang-format off
  const Case cases[] = {
      {"no control group file", {}, std::nullopt},
      {"v2 limit of 256 MiB",
       {{"proc/self/cgroup", v2_self},
        {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
        {"sys/fs/cgroup/kubepods/pod1/app/memory.max", "268435456\n"}},
       268435456},
      {"v2 max is no limit",
       {{"proc/self/cgroup", v2_self},
        {"sys/fs/cgroup/cgroup.controllers", ""},
        {"sys/fs/cgroup/kubepods/pod1/app/memory.max", "max\n"}},
       std::nullopt},
      {"v2 smaller limit on a parent group applies",
       {{"proc/self/cgroup", v2_self},
        {"sys/fs/cgroup/cgroup.controllers", ""},
        {"sys/fs/cgroup/kubepods/memory.max", "100000000\n"},
        {"sys/fs/cgroup/kubepods/pod1/memory.max", "max\n"},
        {"sys/fs/cgroup/kubepods/pod1/app/memory.max", "200000000\n"}},
       100000000},
      {"v2 garbage is ignored",
       {{"proc/self/cgroup", v2_self},
        {"sys/fs/cgroup/cgroup.controllers", ""},
        {"sys/fs/cgroup/kubepods/pod1/app/memory.max", "lots\n"}},
       std::nullopt},
      {"v1 limit found through mountinfo",
       {{"proc/self/cgroup", v1_self},
        {"proc/self/mountinfo", v1_mountinfo},
        {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "536870912\n"}},
       536870912},
      {"v1 no limit is written as a number near 2^63",
       {{"proc/self/cgroup", v1_self},
        {"proc/self/mountinfo", v1_mountinfo},
        {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt},
      {"v1 without mountinfo falls back to /sys/fs/cgroup/memory",
       {{"proc/self/cgroup", "4:memory:/batch\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "1073741824\n"}},
       1073741824},
      {"v1 without a memory controller",
       {{"proc/self/cgroup", "12:cpu,cpuacct:/docker/abc\n"},
        {"proc/self/mountinfo", v1_mountinfo},
        {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "536870912\n"}},
       std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root("postern-memory-limit");  // stands in for / with proc and sys below it
    // The mount points inside mountinfo are absolute, yet these files are found only if the root
    // is put in front of them.
    for (const auto& [path, text] : c.files) root.write(path, text);
    EXPECT_EQ(cgroup_memory_limit(root.path()), c.limit);
  }
}

}  // namespace
}  // namespace postern::machine
