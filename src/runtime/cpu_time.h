#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>

namespace postern::runtime {

/// CPU time used so far as a CPU-time clock counts it (the calling thread's, the process's);
/// zero when it cannot be read.
inline std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec used{};
  if (::clock_gettime(clock, &used) != 0) return {};
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

/// The same for one thread of the process.
inline std::chrono::nanoseconds thread_cpu_time(pthread_t thread) {
  clockid_t clock;
  if (::pthread_getcpuclockid(thread, &clock) != 0) return {};
  return cpu_time(clock);
}

}  // namespace postern::runtime
