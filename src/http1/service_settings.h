#pragma once

#include <chrono>
#include <memory>

#include "http1/head_budget.h"
#include "runtime/timer.h"

namespace postern::http1 {

/// Time-outs of the connection layer; a zero duration turns that time-out off.
struct ServiceSettings {
  runtime::Duration keep_alive = std::chrono::seconds(5);
  runtime::Duration request_timeout = std::chrono::seconds(5);
  runtime::Duration disconnect_timeout = std::chrono::seconds(1);
  /// A response whose writing makes no progress for this long is dropped.
  runtime::Duration write_timeout = std::chrono::seconds(30);
  /// Memory for heads longer than a connection's standard input block, shared by every
  /// worker of the process (the Server makes it); none: the service makes one of its own.
  std::shared_ptr<HeadBudget> head_budget;
};

}  // namespace postern::http1
