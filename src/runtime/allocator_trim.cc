#include "runtime/allocator_trim.h"

#include <malloc.h>

#include "runtime/sanitizers.h"

namespace postern::runtime {

bool TrimSchedule::on_tick(uint64_t open) {
  opened(open);
  if (peak_ == 0) return false;
  const bool fallen = open == 0 || (peak_ >= burst_floor && open * 2 <= peak_);
  if (!fallen) {
    fallen_for_ = 0;
    return false;
  }
  if (++fallen_for_ < fallen_ticks) return false;
  fallen_for_ = 0;
  peak_ = open;
  return true;
}

void trim_allocator() {
  if constexpr (!address_sanitized && !thread_sanitized) ::malloc_trim(0);
}

void AllocatorTrim::on_tick() {
  if (stopped_ || !wanted_.exchange(false, std::memory_order_acquire)) return;
  action_();
}

}  // namespace postern::runtime
