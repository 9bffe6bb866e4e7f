#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "runtime/channel.h"
#include "runtime/fd.h"
#include "server/connection_counter.h"

namespace postern::server {

// What the server's threads tell each other. Every queue is a runtime::Channel received
// by one coroutine; a closed channel is how senders learn the receiver is gone.

/// What a worker tells the control loop: how its start went, or that it is done stopping.
struct WorkerReport {
  enum class Kind { started, start_failed, stopped };
  Kind kind = Kind::started;
  size_t index = 0;
};
using ReportChannel = runtime::Channel<WorkerReport>;

/// Asks a worker to stop. It is answered once, by a call to `answer`: by the worker when it
/// is done stopping, or where it is dropped unserved (a refused send, a closed inbox, a loop
/// that ended), so the control loop never waits for a gone worker.
class StopRequest {
 public:
  StopRequest(bool graceful, size_t index, std::shared_ptr<ReportChannel> reports)
      : graceful_(graceful), index_(index), reports_(std::move(reports)) {}
  StopRequest(StopRequest&&) noexcept = default;
  StopRequest& operator=(StopRequest&&) = delete;
  ~StopRequest() { assert(!reports_ && "a stop request was dropped unanswered"); }

  bool graceful() const { return graceful_; }
  /// Once; later calls, and calls on a request moved from, do nothing.
  void answer() {
    if (reports_) std::exchange(reports_, {})->send(WorkerReport{WorkerReport::Kind::stopped, index_});
  }

 private:
  bool graceful_;
  size_t index_;
  std::shared_ptr<ReportChannel> reports_;  // empty once answered or moved from
};

/// An accepted socket waiting for its worker.
struct QueuedConnection {
  runtime::Fd socket;
};

/// Everything a worker receives. One queue keeps "stop requests first" a matter of
/// looking at the batch.
using WorkerMessage = std::variant<QueuedConnection, StopRequest>;
using WorkerInbox = runtime::Channel<WorkerMessage>;

/// The Acceptor's handle on one worker.
struct WorkerLink {
  size_t index = 0;
  std::shared_ptr<WorkerInbox> inbox;
  std::shared_ptr<ConnectionCounter> counter;
};

/// A worker went from its limit to two below it.
struct WorkerAvailable {
  size_t index = 0;
};
/// A replacement worker takes the place of the one with the same index.
struct WorkerAdded {
  WorkerLink link;
};
struct StopAccepting {};
using AcceptorEvent = std::variant<WorkerAvailable, WorkerAdded, StopAccepting>;
using AcceptorInbox = runtime::Channel<AcceptorEvent>;

/// The control loop's commands.
struct StopServer {
  bool graceful = false;
};
/// The Acceptor found worker `index` gone.
struct WorkerFaulted {
  size_t index = 0;
};
/// A signal arrived; which one is read from the signal watch itself.
struct SignalArrived {};
using ControlCommand = std::variant<StopServer, WorkerFaulted, SignalArrived>;
using ControlChannel = runtime::Channel<ControlCommand>;

}  // namespace postern::server
