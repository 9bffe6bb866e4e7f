#pragma once

#include <string_view>

#include "http/http_date.h"
#include "runtime/event_loop.h"

namespace postern::http1 {

/// The current date as IMF-fixdate text, refreshed on every tick of the worker's loop
/// (twice a second), so no response pays for formatting or a clock read.
class DateCache {
 public:
  explicit DateCache(runtime::EventLoop& loop);
  std::string_view text() const { return {text_, http::imf_fixdate_length}; }

 private:
  void refresh();
  char text_[http::imf_fixdate_length];
};

}  // namespace postern::http1
