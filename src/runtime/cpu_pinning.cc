/*
 * Reads how many CPUs the calling thread may use and binds a given thread to a single one.
 */
#include "runtime/cpu_pinning.h"

#include <sched.h>

namespace postern::runtime {

std::optional<unsigned> allowed_cpu_count() {
  cpu_set_t allowed;  // 1024 CPUs
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  const int count = CPU_COUNT(&allowed);
  return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
}

bool keep_thread_to_cpu(pthread_t thread, int cpu) {
  // A cpu_set_t has bits for 0 to 1023 only, so 1024 is refused here.
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

}  // namespace postern::runtime
