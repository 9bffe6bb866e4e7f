#pragma once

#include <chrono>
#include <memory>

#include "http1/head_budget.h"
#include "runtime/timer.h"

namespace postern::http1 {

/// The durations of a connection's deadlines; a zero duration turns that deadline off.
struct ServiceSettings {
  /// The first head, from the connection's start; a later head, from its first byte.
  runtime::Duration head_timeout = std::chrono::seconds(5);
  /// Waiting for the next request.
  runtime::Duration keep_alive_timeout = std::chrono::seconds(5);
  /// A response whose writing makes no progress for this long is dropped.
  runtime::Duration write_timeout = std::chrono::seconds(30);
  /// The drain after the answer that ends a connection.
  runtime::Duration closing_timeout = std::chrono::seconds(1);
  /// Memory for heads longer than a connection's standard input block, shared by every
  /// worker of the process (the Server makes it); none: the service makes one of its own.
  std::shared_ptr<HeadBudget> head_budget;
};

}  // namespace postern::http1
