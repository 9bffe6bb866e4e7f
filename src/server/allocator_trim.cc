/*
 * Adds up the workers' open connections on each tick, hands the total to a peak-tracking schedule,
 * and runs the trim action when that schedule reports a lasting fall.
 */
#include "server/allocator_trim.h"

#include <malloc.h>

#include "runtime/sanitizers.h"

namespace postern::server {

bool TrimSchedule::on_tick(uint64_t open) {
  if (open > peak_) peak_ = open;
  if (peak_ == 0) return false;
  // With a peak of 100, 50 open counts as fallen and 51 does not.
  const bool fallen = open == 0 || (peak_ >= burst_floor && open * 2 <= peak_);
  if (!fallen) {
    fallen_for_ = 0;
    return false;
  }
  if (++fallen_for_ < fallen_ticks) return false;
  fallen_for_ = 0;
  // The remaining count becomes the new peak, so a steady load triggers no second trim.
  peak_ = open;
  return true;
}

void trim_allocator() {
  if constexpr (!runtime::address_sanitized && !runtime::thread_sanitized) ::malloc_trim(0);
}

void AllocatorTrim::watch(size_t index, std::shared_ptr<const ConnectionCounter> counter) {
  if (counters_.size() <= index) counters_.resize(index + 1);
  counters_[index] = std::move(counter);
}

void AllocatorTrim::on_tick() {
  if (counters_.empty()) return;
  uint64_t open = 0;
  for (const auto& counter : counters_) {
    if (counter) open += counter->open();
  }
  if (schedule_.on_tick(open)) action_();
}

}  // namespace postern::server
