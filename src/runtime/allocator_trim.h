#pragma once

#include <atomic>
#include <cstdint>

namespace postern::runtime {

/// When a burst is over for one worker: once, for two ticks in a row, it holds at most half
/// of its peak since the last time (a peak of `burst_floor` or more), or none. Two ticks, so
/// a short dip during a burst gives nothing back.
class TrimSchedule {
 public:
  static constexpr uint64_t burst_floor = 64;
  static constexpr uint8_t fallen_ticks = 2;

  /// A connection opened: `open` are open now.
  void opened(uint64_t open) {
    if (open > peak_) peak_ = open;
  }
  /// One tick with `open` connections; true when the burst is over now.
  bool on_tick(uint64_t open);

 private:
  uint64_t peak_ = 0;  // zero: nothing came since the last time
  uint8_t fallen_for_ = 0;
};

/// Returns the allocator's free pages to the kernel (malloc_trim). Not under a sanitizer:
/// its allocator is not the C library's, whose untouched arenas a trim would only set up,
/// and two threads setting them up at once crash inside the C library.
void trim_allocator();

/// The process's one trimmer. A worker whose burst is over frees its spares and asks for a
/// trim (any thread); the main thread's tick then trims once for every request since the
/// last. On that thread, which serves no connection, no worker stalls for the walk over
/// every arena (tens of milliseconds after a burst), and no two trims ever run at once.
/// While it walks an arena it holds that arena's lock: a worker waits only if it needs that
/// lock in that moment (its frames and spares come from its own pools, small blocks from the
/// allocator's per-thread cache).
class AllocatorTrim {
 public:
  using Action = void (*)();
  explicit AllocatorTrim(Action action = &trim_allocator) : action_(action) {}

  /// Any thread: memory was freed that the next tick should return.
  void request() noexcept { wanted_.store(true, std::memory_order_release); }
  /// The trimming thread's tick: one trim if any was asked for since the last tick.
  void on_tick();
  /// The trimming thread: no more trims, the server is stopping.
  void stop() { stopped_ = true; }

 private:
  Action action_;
  std::atomic<bool> wanted_{false};
  bool stopped_ = false;
};

}  // namespace postern::runtime
