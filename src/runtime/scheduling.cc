#include "runtime/scheduling.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace postern::runtime {

namespace {
constexpr uint64_t short_slice_ns = 100'000;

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
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_runtime = short_slice_ns;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

}  // namespace postern::runtime
