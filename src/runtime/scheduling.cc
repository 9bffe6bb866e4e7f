#include "runtime/scheduling.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace postern::runtime {

namespace {
constexpr uint64_t short_slice_ns = 100'000;
constexpr uint64_t reset_on_fork_flag = 0x01;  // SCHED_FLAG_RESET_ON_FORK

// The kernel's first layout of struct sched_attr (48 bytes); its own header clashes with
// <sched.h>.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};
static_assert(sizeof(SchedAttr) == 48);
}  // namespace

bool ask_for_short_slices() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return false;
  if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return false;
  // Only the slice changes: the same policy and nice need no privilege, even for a niced thread.
  attr.size = sizeof attr;
  attr.sched_flags &= reset_on_fork_flag;
  attr.sched_runtime = short_slice_ns;
  attr.sched_deadline = 0;
  attr.sched_period = 0;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

}  // namespace postern::runtime
