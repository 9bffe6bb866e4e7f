#pragma once

#include <cstdint>
#include <ctime>

namespace postern::runtime {

/// Seconds since 1970-01-01T00:00:00Z, read from the system's real-time clock: the one
/// reading of the wall clock, for the dates an answer carries and the ones it is judged by.
/// Every timeout runs on the steady `Clock` instead, which a clock change cannot move.
inline int64_t wall_clock_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

}  // namespace postern::runtime
