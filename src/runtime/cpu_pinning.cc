#include "runtime/cpu_pinning.h"

#include <sched.h>

namespace postern::runtime {

std::vector<int> allowed_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

unsigned allowed_cpu_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  const int count = CPU_COUNT(&allowed);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::optional<int> own_cpu(size_t index, size_t threads) {
  const std::vector<int> cpus = allowed_cpus();
  if (threads == 0 || cpus.size() != threads || index >= threads) return std::nullopt;
  return cpus[index];
}

namespace {
cpu_set_t set_of(std::span<const int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) {
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  }
  return set;
}
}  // namespace

bool keep_to_cpus(std::span<const int> cpus) {
  const cpu_set_t set = set_of(cpus);
  return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

bool keep_to_cpu(int cpu) { return keep_to_cpus(std::span<const int>(&cpu, 1)); }

bool keep_thread_to_cpus(pthread_t thread, std::span<const int> cpus) {
  const cpu_set_t set = set_of(cpus);
  return CPU_COUNT(&set) > 0 && ::pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

}  // namespace postern::runtime
