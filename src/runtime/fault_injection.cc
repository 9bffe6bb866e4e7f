/*
 * Keeps a mutex-guarded list of armed point names and mirrors its length in an atomic, so passing
 * a point takes the lock only while something is armed. Firing removes one matching name, so each
 * arming fails one pass.
 */
#include "runtime/fault_injection.h"

#ifdef POSTERN_TEST_SEAMS

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace postern::runtime::fault_injection {

namespace {
// Test builds only: the one mutable global, set by tests before the fault is due.
struct Armed {
  std::mutex mutex;
  std::vector<std::string> points;
  std::atomic<size_t> count{0};
};

Armed& armed() {
  static Armed state;
  return state;
}
}  // namespace

void arm(std::string point) {
  Armed& state = armed();
  std::lock_guard lock(state.mutex);
  state.points.push_back(std::move(point));
  state.count.store(state.points.size(), std::memory_order_release);
}

bool any_armed() { return armed().count.load(std::memory_order_acquire) != 0; }

bool fire(std::string_view point) {
  if (!any_armed()) return false;
  Armed& state = armed();
  std::lock_guard lock(state.mutex);
  auto found = std::find(state.points.begin(), state.points.end(), point);
  // Another point may be the armed one, or another thread took this entry before the lock was
  // held.
  if (found == state.points.end()) return false;
  // Only one entry goes: a point armed twice fails two passes.
  state.points.erase(found);
  state.count.store(state.points.size(), std::memory_order_release);
  return true;
}

void throw_if_armed(std::string_view point) {
  if (fire(point)) throw std::runtime_error("injected fault at " + std::string(point));
}

}  // namespace postern::runtime::fault_injection

#endif
