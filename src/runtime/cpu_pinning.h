#pragma once

#include <pthread.h>

#include <optional>

namespace postern::runtime {

/// The number of CPUs the calling thread may run on (its affinity mask); nothing when the
/// system does not say. The process's one reading of the mask.
std::optional<unsigned> allowed_cpu_count();

/// Keeps another thread of the process to one CPU. False when the system refuses (the CPU is
/// outside that thread's cgroup, the thread is gone), which leaves the thread as it was.
bool keep_thread_to_cpu(pthread_t thread, int cpu);

/// Which CPU a loop's blocking threads keep to, from the CPU the loop's thread is on at each
/// hand-over: the first one seen, then a new one once the loop has been on it for `settle`
/// hand-overs in a row. A loop the kernel bounces between CPUs (one client asking, waiting,
/// asking again) then costs no move of every thread per request; a loop the kernel has moved
/// for good is followed within a few requests.
class CpuFollower {
 public:
  static constexpr unsigned settle = 4;
  /// The CPU the threads should move to now, or none to leave them where they are.
  std::optional<int> observe(int cpu) {
    if (cpu == current_) {
      seen_ = 0;
      return std::nullopt;
    }
    seen_ = cpu == candidate_ ? seen_ + 1 : 1;
    candidate_ = cpu;
    if (current_ >= 0 && seen_ < settle) return std::nullopt;
    current_ = cpu;
    seen_ = 0;
    return cpu;
  }
  /// The CPU the threads keep to; none before the first hand-over.
  std::optional<int> current() const { return current_ >= 0 ? std::optional<int>(current_) : std::nullopt; }

 private:
  int current_ = -1;
  int candidate_ = -1;
  unsigned seen_ = 0;
};

}  // namespace postern::runtime
