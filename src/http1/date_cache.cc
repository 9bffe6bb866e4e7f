/*
 * Rewrites one fixed buffer in place from the wall clock.
 */
#include "http1/date_cache.h"

#include "runtime/wall_clock.h"

namespace postern::http1 {

DateCache::DateCache(runtime::EventLoop& loop) {
  // text_ starts uninitialized, so it is filled before any tick.
  refresh();
  loop.on_tick([this](runtime::Instant) { refresh(); });
}

void DateCache::refresh() { http::format_imf_fixdate(runtime::wall_clock_seconds(), text_); }

}  // namespace postern::http1
