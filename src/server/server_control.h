#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "runtime/channel.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "server/acceptor.h"
#include "server/acceptor_wake_queue.h"
#include "server/server_error.h"
#include "server/server_settings.h"
#include "server/signals.h"
#include "server/worker.h"

namespace postern::server {

struct StopServer {
  bool graceful = false;
};
struct WorkerFaulted {
  size_t index = 0;
};
/// A signal arrived; which one is read from the signal watch itself.
struct SignalArrived {};
/// Tests only: make worker `index` fail as an unexpected exception would.
struct FaultWorker {
  size_t index = 0;
};

using ControlCommand = std::variant<StopServer, WorkerFaulted, SignalArrived, FaultWorker>;
using ControlChannel = runtime::Channel<ControlCommand>;

/// What ServerControl steers; everything is owned by the Server.
struct ControlledParts {
  const ServerSettings& settings;
  std::vector<std::unique_ptr<Worker>>& workers;
  /// Starts a worker under the given index (blocking until it has built its services).
  std::function<ServerResult<std::unique_ptr<Worker>>(size_t index)> start_worker;
  AcceptorWakeQueue& wake;
  Acceptor& acceptor;
};

/// The main thread's control loop: turns the first signal into the stop sequence,
/// replaces workers that died, and ends the main runtime when the server has stopped.
class ServerControl {
 public:
  ServerControl(runtime::EventLoop& loop, ControlledParts parts, std::unique_ptr<SignalWatch> signals);

  /// The queue the Acceptor (and tests) write to; any thread.
  ControlChannel& commands() { return *commands_; }
  /// Runs until the stop sequence has finished, then stops the main runtime.
  runtime::Task<void> run();
  /// Success after a stop; a fatal error when the server could not be stopped cleanly.
  const ServerResult<void>& result() const { return result_; }

 private:
  static runtime::Task<void> watch_signals(std::shared_ptr<SignalWatch> signals,
                                           std::shared_ptr<ControlChannel> commands);
  void stop_server(bool graceful);
  void replace_worker(size_t index);
  void stop_runtimes();
  void finish(ServerResult<void> result);

  runtime::EventLoop& loop_;
  ControlledParts parts_;
  std::shared_ptr<SignalWatch> signals_;
  std::shared_ptr<ControlChannel> commands_;
  bool stopping_ = false;
  ServerResult<void> result_;
};

}  // namespace postern::server
