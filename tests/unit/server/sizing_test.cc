/*
 * Checks how the processor count and memory limit become the server's worker count, blocking cap
 * and head memory. Pure calculations are tested directly with tables. ServerSettings::for_machine
 * is tested through a probe whose root is a temporary directory, so files written there stand in
 * for the machine's own.
 */
#include "server/sizing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "machine/parallelism.h"
#include "server/server_settings.h"
#include "tests/support/temp_dir.h"

namespace postern::server {
namespace {

TEST(Sizing, PoolShapeFromTheParallelism) {
  struct Case {
    const char* name;
    std::optional<unsigned> parallelism;
    unsigned workers;
    unsigned blocking_cap;
  };
  // Workers times cap stays within 512, rounding down: 512 / 6 gives 85, and 6 * 85 = 510.
  const Case cases[] = {
      {"one processor", 1, 1, 512},
      {"two processors", 2, 2, 256},
      {"three: the cap rounds down", 3, 3, 170},
      {"four processors", 4, 4, 128},
      {"six: the cap rounds down", 6, 6, 85},
      {"unknown: two workers, cap 256", std::nullopt, 2, 256},
      {"zero is unknown too", 0, 2, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolShape shape = pool_shape(c.parallelism);
    EXPECT_EQ(shape.workers, c.workers);
    EXPECT_EQ(shape.blocking_cap, c.blocking_cap);
  }
}

TEST(Sizing, WorkerCountIsCappedAt512) {
  // Dividing 512 by the uncapped 600 would give 0, but the cap must still be 1.
  EXPECT_EQ(pool_shape(600).workers, 512u);
  EXPECT_EQ(pool_shape(600).blocking_cap, 1u);
  EXPECT_EQ(pool_shape(512).blocking_cap, 1u);
}

// These defaults must match the table's unknown row, so change them together.
TEST(Sizing, SettingsDefaultToTheShapeOfAnUnknownMachine) {
  const ServerSettings settings;
  EXPECT_EQ(settings.worker_count, 2u);
  EXPECT_EQ(settings.blocking_cap, 256u);
}

machine::ParallelismProbe probe(const std::filesystem::path& root, long affinity, long online) {
  machine::ParallelismProbe p;
  p.root = root;
  p.affinity_count = [affinity] { return affinity; };
  p.online_count = [online] { return online; };
  return p;
}

// The root stays empty, so only the two counts of 4 shape the result: 512 / 4 = 128.
TEST(Sizing, SettingsForMachineTakeTheShape) {
  testing::TempDir root("postern-parallelism");
  auto settings = ServerSettings::for_machine(probe(root.path(), 4, 4));
  EXPECT_EQ(settings.worker_count, 4u);
  EXPECT_EQ(settings.blocking_cap, 128u);
}

TEST(Sizing, HeadMemoryIsAnEighthOfTheLimitAtMost64MiB) {
  struct Row {
    std::optional<uint64_t> limit;
    uint64_t head_memory;
  };
  // 512 MiB is the smallest limit reaching the 64 MiB ceiling. The 64 GiB row needs uint64_t
  // because the shift overflows 32 bits.
  const Row rows[] = {
      {std::nullopt, 64u << 20},       {256u << 20, 32u << 20}, {512u << 20, 64u << 20},
      {uint64_t{64} << 30, 64u << 20}, {8u << 20, 1u << 20},
  };
  for (const auto& row : rows) EXPECT_EQ(head_memory_budget(row.limit), row.head_memory) << row.limit.value_or(0);
}

TEST(Sizing, SettingsForMachineTakeTheBudget) {
  testing::TempDir root("postern-memory-limit");
  // The cgroup v2 path after "0::" selects the directory holding memory.max: 268435456 bytes is
  // 256 MiB, and an eighth is 32 MiB.
  root.write("proc/self/cgroup", "0::/kubepods/pod1/app\n");
  root.write("sys/fs/cgroup/cgroup.controllers", "");
  root.write("sys/fs/cgroup/kubepods/pod1/app/memory.max", "268435456\n");
  machine::ParallelismProbe probe;
  probe.root = root.path();
  probe.affinity_count = [] { return 2L; };
  EXPECT_EQ(ServerSettings::for_machine(probe).head_memory, 32u << 20);
}

}  // namespace
}  // namespace postern::server
