#pragma once

#include <pthread.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace postern::runtime {

/// The CPUs the calling thread may run on (its affinity mask), in ascending order.
std::vector<int> allowed_cpus();
/// Their number, at least 1.
unsigned allowed_cpu_count();

/// The CPU that thread `index` of a set of `threads` keeps to: the index-th CPU of the
/// calling thread's mask when the mask holds exactly one CPU per thread. With fewer threads
/// than CPUs (a CPU quota, not a mask, set the count) there is none, so the threads are free
/// to go where the CPUs are.
std::optional<int> own_cpu(size_t index, size_t threads);

/// Keeps the calling thread to these CPUs; threads it starts afterwards inherit that. False
/// when the system refuses, which leaves the thread where it was.
bool keep_to_cpus(std::span<const int> cpus);
bool keep_to_cpu(int cpu);
/// The same for another thread of the process.
bool keep_thread_to_cpus(pthread_t thread, std::span<const int> cpus);

}  // namespace postern::runtime
