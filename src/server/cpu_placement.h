#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/timer.h"

namespace postern::server {

/// Time of one CPU since boot, in clock ticks (from /proc/stat): running threads (and time a
/// hypervisor took), idle, and serving interrupts. The last is kept apart: on a worker's CPU it
/// is mostly the network work of the worker's own sends, which its threads are not charged for.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t idle = 0;
  uint64_t interrupts = 0;
};

/// The per-CPU lines of /proc/stat, indexed by CPU number; CPUs without a line read as zero.
std::vector<CpuTimes> parse_cpu_times(std::string_view proc_stat);

/// What one CPU of the mask did over the last interval, as shares of it.
struct CpuShare {
  int cpu;
  double busy;
  double idle;
};

/// Where a worker runs: kept to one CPU, or free on every CPU of its mask.
inline constexpr int free_on_mask = -1;

/// What a worker at `current` (a CPU, or free_on_mask) whose own CPU is `home` should do,
/// given what the CPUs of its mask did, what its own threads used (`own_busy`) and what the
/// whole process used (`process_busy`, in CPUs), as shares of the interval. It returns where
/// to be, `current` to stay:
/// - kept to a CPU that other programs hold for a large share, it moves to a CPU of the mask
///   that is mostly idle, or, when none is, goes free, so the scheduler fits it into the gaps
///   the other CPUs leave (its hops to its blocking threads then cost more, its answers no
///   longer wait behind that work);
/// - away from home, it goes back once home is mostly idle, or, when free, once the mask holds
///   little work but the process's own.
int choose_cpu(int home, int current, std::span<const CpuShare> cpus, double own_busy, double process_busy);

/// Keeps a worker, pinned to its own CPU, where other programs leave it room (choose_cpu),
/// from samples taken every `interval`.
class CpuPlacement {
 public:
  static constexpr runtime::Duration interval = std::chrono::milliseconds(100);
  /// After a move the next one waits this long, so two workers cannot chase each other.
  static constexpr runtime::Duration settle = std::chrono::seconds(1);

  CpuPlacement(int home, std::vector<int> mask) : home_(home), current_(home), mask_(std::move(mask)) {}
  int current() const { return current_; }
  const std::vector<int>& mask() const { return mask_; }
  /// Takes a sample: /proc/stat's text and the CPU time the worker's threads and the whole
  /// process have used in all. Returns where the worker should be (current() to stay); the
  /// caller moves and then calls moved_to.
  int review(std::string_view proc_stat, std::chrono::nanoseconds own, std::chrono::nanoseconds process,
             runtime::Instant now);
  void moved_to(int cpu, runtime::Instant now) {
    current_ = cpu;
    settled_at_ = now + settle;
  }

 private:
  int home_;
  int current_;
  std::vector<int> mask_;
  std::vector<CpuTimes> last_;
  std::chrono::nanoseconds last_own_{0};
  std::chrono::nanoseconds last_process_{0};
  runtime::Instant settled_at_{};
};

}  // namespace postern::server
