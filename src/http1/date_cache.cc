#include "http1/date_cache.h"

#include <ctime>

namespace postern::http1 {

DateCache::DateCache(runtime::EventLoop& loop) {
  refresh();
  loop.on_tick([this](runtime::Instant) { refresh(); });
}

void DateCache::refresh() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  http::format_imf_fixdate(now.tv_sec, text_);
}

}  // namespace postern::http1
