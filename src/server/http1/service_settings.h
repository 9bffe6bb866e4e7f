#pragma once

#include <chrono>

#include "runtime/timer.h"

namespace postern::server::http1 {

/// Time-outs of the connection layer; a zero duration turns that time-out off.
struct ServiceSettings {
  runtime::Duration keep_alive = std::chrono::seconds(5);
  runtime::Duration request_timeout = std::chrono::seconds(5);
  runtime::Duration disconnect_timeout = std::chrono::seconds(1);
  /// A response whose writing makes no progress for this long is dropped.
  runtime::Duration write_timeout = std::chrono::seconds(30);
};

}  // namespace postern::server::http1
