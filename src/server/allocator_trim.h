#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/connection_counter.h"

namespace postern::server {

/// When the process gives the allocator's free pages back: once, for two ticks in a row, the
/// workers together hold at most half of their peak since the last trim (a peak of
/// `burst_floor` or more), or none. Two ticks: each worker drops its own spares on the first
/// tick it finds its count fallen, so the trim that follows finds them freed.
class TrimSchedule {
 public:
  static constexpr uint64_t burst_floor = 64;
  static constexpr uint8_t fallen_ticks = 2;

  /// One tick with `open` connections over all workers; true when the trim is due now.
  bool on_tick(uint64_t open);

 private:
  uint64_t peak_ = 0;  // zero: nothing came since the last trim
  uint8_t fallen_for_ = 0;
};

/// Returns the allocator's free pages to the kernel (malloc_trim). Not under a sanitizer:
/// its allocator is not the C library's, whose untouched arenas a trim would only set up,
/// and two threads setting them up at once crash inside the C library.
void trim_allocator();

/// The process's one trimmer: the main thread's tick reads every worker's connection count
/// and trims when the schedule says so. Done there, on a thread that serves no connection,
/// so no worker stalls for the walk over every arena (tens of milliseconds after a burst),
/// and no two trims ever run at once. While it walks an arena it holds that arena's lock: a
/// worker waits only if it needs the heap in that moment, which a request served from the
/// worker's spares and frame pool does not.
class AllocatorTrim {
 public:
  using Action = void (*)();
  explicit AllocatorTrim(Action action = &trim_allocator) : action_(action) {}

  /// The counter of worker `index`, replacing the one of a worker it replaces.
  void watch(size_t index, std::shared_ptr<const ConnectionCounter> counter);
  /// No more trims: the server is stopping.
  void stop() { counters_.clear(); }
  /// Called on each tick of the main thread's loop.
  void on_tick();

 private:
  Action action_;
  TrimSchedule schedule_;
  std::vector<std::shared_ptr<const ConnectionCounter>> counters_;  // by worker index
};

}  // namespace postern::server
