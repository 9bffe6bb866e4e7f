#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "http1/service_settings.h"
#include "machine/memory_limit.h"
#include "machine/parallelism.h"
#include "runtime/allocator_trim.h"
#include "runtime/timer.h"
#include "server/connection_counter.h"
#include "server/sizing.h"

namespace postern::server {

/// The fixed start-up record; read-only once handed to the Server.
struct ServerSettings {
  std::string bind_host = "0.0.0.0";
  uint16_t bind_port = 7878;
  uint32_t listen_backlog = 1024;
  /// The connection layer's time-outs (head, keep-alive, closing, write) of every worker.
  http1::ServiceSettings http;
  unsigned worker_count = fallback_pool_shape.workers;
  uint64_t connection_limit = ConnectionCounter::default_limit;
  runtime::Duration shutdown_timeout = std::chrono::seconds(30);
  unsigned blocking_cap = fallback_pool_shape.blocking_cap;
  /// Memory for request heads beyond each connection's standard block, for all workers
  /// together: a head that needs more while it is spent is answered 503.
  uint64_t head_memory = http1::default_head_memory;
  bool stop_on_signals = true;
  /// How often a gracefully stopping worker looks for its last connection; each look also
  /// closes, unserved, the sockets handed to it since.
  runtime::Duration graceful_check_interval = std::chrono::seconds(1);
  /// Pause between the end of accepting and stopping the worker runtimes.
  runtime::Duration stop_pause = std::chrono::milliseconds(300);
  /// Gives the allocator's free pages back after a burst; called on the main thread only.
  runtime::AllocatorTrim::Action trim_allocator = &runtime::trim_allocator;

  /// The production values, with the pool shaped by the machine's parallelism.
  static ServerSettings for_machine(const machine::ParallelismProbe& probe = machine::ParallelismProbe::system()) {
    ServerSettings settings;
    PoolShape shape = pool_shape(machine::available_parallelism(probe));
    settings.worker_count = shape.workers;
    settings.blocking_cap = shape.blocking_cap;
    settings.head_memory = head_memory_budget(machine::cgroup_memory_limit(probe.root));
    return settings;
  }
};

}  // namespace postern::server
