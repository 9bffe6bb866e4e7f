#pragma once

#include <cstddef>

namespace postern::runtime {

/// The number of CPUs the calling thread may run on (its affinity mask), at least 1.
unsigned allowed_cpu_count();

/// Pins the calling thread to the `index`-th CPU of its affinity mask when there are exactly
/// `threads` CPUs in it, one for each thread of the set being placed. A thread that hands
/// work back and forth with helpers it starts afterwards (they inherit the pin) then does so
/// on one CPU: the hop is a switch there, not a wake-up of another, often idle, CPU. With
/// fewer threads than CPUs (a CPU quota, not a mask, set the count) nothing is pinned, so the
/// threads are free to go where the CPUs are. False when nothing was pinned; a refusal only
/// leaves the thread free.
bool pin_to_own_cpu(size_t index, size_t threads);

}  // namespace postern::runtime
