#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <future>
#include <memory>
#include <variant>

#include "runtime/channel.h"
#include "runtime/fd.h"
#include "server/connection_counter.h"

namespace postern::server {

/// An accepted socket waiting for its worker.
struct QueuedConnection {
  runtime::Fd socket;
  size_t listener_index = 0;
  sockaddr_in peer{};
};

/// Asks a worker to stop; the reply is true when it ended with no connection open.
struct StopRequest {
  bool graceful = false;
  std::promise<bool> reply;
};

/// Makes the worker fail at its top level, as an unexpected exception would; used by
/// tests of worker replacement.
struct InjectedFault {};

/// Everything a worker receives. One queue keeps "stop requests first" a matter of
/// looking at the batch, and a closed queue is how senders learn the worker is gone.
using WorkerMessage = std::variant<QueuedConnection, StopRequest, InjectedFault>;
using WorkerInbox = runtime::Channel<WorkerMessage>;

/// The Acceptor's handle on one worker.
struct WorkerLink {
  size_t index = 0;
  std::shared_ptr<WorkerInbox> inbox;
  std::shared_ptr<ConnectionCounter> counter;
};

}  // namespace postern::server
