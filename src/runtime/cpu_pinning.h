#pragma once

#include <pthread.h>

namespace postern::runtime {

/// The number of CPUs the calling thread may run on (its affinity mask), at least 1.
unsigned allowed_cpu_count();

/// Keeps another thread of the process to one CPU. False when the system refuses (the CPU is
/// outside that thread's cgroup, the thread is gone), which leaves the thread as it was.
bool keep_thread_to_cpu(pthread_t thread, int cpu);

}  // namespace postern::runtime
