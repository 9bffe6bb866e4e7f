/*
 * Checks how available_parallelism combines the affinity count, the online count and the CPU quota
 * of the control groups. The table test feeds it a probe with fixed counts and a temporary
 * directory as root, so its results do not depend on the machine. A second test takes the real
 * system probe and compares its two counts with what the kernel and sysconf report.
 */
#include "machine/parallelism.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace postern::machine {
namespace {

namespace fs = std::filesystem;

// Makes a probe whose counts are constants. The lambdas capture by copy because they are called
// after this function's parameters are gone.
ParallelismProbe probe(const fs::path& root, long affinity, long online) {
  ParallelismProbe p;
  p.root = root;
  p.affinity_count = [affinity] { return affinity; };
  p.online_count = [online] { return online; };
  return p;
}

const std::string v2_self = "0::/user.slice/app.scope\n";
const std::string v1_self = "12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n";
const std::string v1_mountinfo =
    "30 25 0:26 / /sys/fs/cgroup/memory rw,nosuid shared:10 - cgroup cgroup rw,memory\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:11 - cgroup cgroup rw,cpu,cpuacct\n";

// An affinity of 0 stands for a failed query; an online count of 0 or -1 stands for an unknown
// one.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  long affinity;
  long online;
  std::optional<unsigned> parallelism;
};

// The quota is divided by the period and rounded down, but never below 1: 150000/100000 and
// 50000/100000 both give 1, 300000/100000 gives 3. The smaller of that and the processor count
// wins, so 1600000/100000 = 16 with an affinity of 2 gives 2. In the last row the mount shows only
// the subtree /outer, so that prefix is cut from the group /outer/inner and the files are looked
// up in mnt/cg/inner.
TEST(Parallelism, FromAffinityOnlineAndControlGroups) {
  // clang-format off
  const Case cases[] = {
      {"four processors, no control group", {}, 4, 8, 4},
      {"affinity mask of two out of eight", {}, 2, 8, 2},
      {"affinity fails: online count", {}, 0, 6, 6},
      {"nothing known", {}, 0, -1, std::nullopt},
      {"online count zero is unknown too", {}, 0, 0, std::nullopt},
      {"v2 limit of 1.5 processors rounds down to 1",
       {{"proc/self/cgroup", v2_self},
        {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", "150000 100000\n"}},
       8, 8, 1},
      {"v2 quota below one period counts as 1",
       {{"proc/self/cgroup", v2_self},
        {"sys/fs/cgroup/cgroup.controllers", ""},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", "50000 100000\n"}},
       8, 8, 1},
      {"v2 without a limit",
       {{"proc/self/cgroup", v2_self},
        {"sys/fs/cgroup/cgroup.controllers", ""},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n"}},
       4, 4, 4},
      {"v2 limit on a parent group applies",
       {{"proc/self/cgroup", v2_self},
        {"sys/fs/cgroup/cgroup.controllers", ""},
        {"sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n"}},
       8, 8, 3},
      {"v2 limit above the affinity count: affinity wins",
       {{"proc/self/cgroup", v2_self},
        {"sys/fs/cgroup/cgroup.controllers", ""},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", "1600000 100000\n"}},
       2, 8, 2},
      {"v1 quota found through mountinfo",
       {{"proc/self/cgroup", v1_self},
        {"proc/self/mountinfo", v1_mountinfo},
        {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       8, 8, 2},
      {"v1 quota -1 is no limit",
       {{"proc/self/cgroup", v1_self},
        {"proc/self/mountinfo", v1_mountinfo},
        {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       4, 4, 4},
      {"v1 without mountinfo falls back to /sys/fs/cgroup/cpu",
       {{"proc/self/cgroup", "4:cpu:/batch\n"},
        {"sys/fs/cgroup/cpu/batch/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu/batch/cpu.cfs_period_us", "100000\n"}},
       8, 8, 1},
      {"v1 group under a mount with its own root",
       {{"proc/self/cgroup", "4:cpu:/outer/inner\n"},
        {"proc/self/mountinfo", "40 25 0:30 /outer /mnt/cg rw - cgroup cgroup rw,cpu\n"},
        {"mnt/cg/inner/cpu.cfs_quota_us", "300000\n"},
        {"mnt/cg/inner/cpu.cfs_period_us", "100000\n"}},
       8, 8, 3},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root("postern-parallelism");  // stands in for / with proc and sys below it
    for (const auto& [path, text] : c.files) root.write(path, text);
    // The root is passed along with the counts, so that the control group files come from this
    // row's tree and not from the host.
    EXPECT_EQ(available_parallelism(probe(root.path(), c.affinity, c.online)), c.parallelism);
  }
}

TEST(Parallelism, SystemProbeCountsTheThreadsAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call fails with EINVAL when the kernel's mask is larger
  // than cpu_set_t, and the comparison below would then have nothing to compare with, hence the
  // ASSERT.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const ParallelismProbe system = ParallelismProbe::system();
  EXPECT_EQ(system.affinity_count(), CPU_COUNT(&set));
  EXPECT_EQ(system.online_count(), ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace
}  // namespace postern::machine
