#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "http/application.h"
#include "runtime/allocator_trim.h"
#include "runtime/event_loop.h"
#include "runtime/fd.h"
#include "runtime/task.h"
#include "server/acceptor.h"
#include "server/messages.h"
#include "server/server_error.h"
#include "server/server_settings.h"
#include "server/signals.h"
#include "server/worker.h"

namespace postern::server {

/// The main thread's control loop: starts the workers and the accept thread, replaces a
/// worker found gone, and turns the first stop request or signal into the stop sequence.
/// It owns the workers and the acceptor; only the end of a stop blocks it, joining their threads.
class ServerControl {
 public:
  /// Serves `commands` (received on `loop`), or a queue of its own when none is given.
  ServerControl(runtime::EventLoop& loop, const ServerSettings& settings, const http::HandlerFactory& app_factory,
                runtime::Fd listener, std::shared_ptr<ControlChannel> commands = nullptr);
  /// Stops the accept thread first, so nothing is handed to a worker being torn down.
  ~ServerControl();
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;

  /// The queue of commands; any thread.
  ControlChannel& commands() { return *commands_; }
  /// Starts the server, serves commands until the stop sequence has finished, then stops
  /// the main runtime.
  runtime::Task<void> run();
  /// Success after a stop; the start error, or a fatal error when the server could not
  /// run or stop cleanly.
  const ServerResult<void>& result() const { return result_; }

 private:
  runtime::Task<ServerResult<void>> start();
  runtime::Task<ServerResult<std::unique_ptr<Worker>>> start_worker(size_t index);
  /// Until a stop request or signal: its graceful flag; nothing after a fatal error.
  runtime::Task<ServerResult<bool>> serve_commands();
  runtime::Task<ServerResult<void>> replace_worker(size_t index);
  /// Ends accepting, asks every worker to stop, waits for all their answers when graceful,
  /// then ends the threads.
  runtime::Task<void> stop_server(bool graceful);
  static runtime::Task<void> watch_signals(std::shared_ptr<SignalWatch> signals,
                                           std::shared_ptr<ControlChannel> commands);
  void stop_runtimes();

  runtime::EventLoop& loop_;
  const ServerSettings& settings_;
  const http::HandlerFactory& app_factory_;
  runtime::Fd listener_;  // until the acceptor takes it
  std::shared_ptr<ControlChannel> commands_;
  std::shared_ptr<ReportChannel> reports_;
  std::unique_ptr<Acceptor> acceptor_;
  std::optional<WorkerEnvironment> environment_;
  std::vector<std::unique_ptr<Worker>> workers_;  // by index; empty where a replacement failed
  unsigned next_thread_number_ = 0;               // every worker thread ever started, replacements included
  std::shared_ptr<SignalWatch> signals_;
  // Shared with the workers, which ask for trims, and the main loop's tick hook, which may
  // outlive this object.
  std::shared_ptr<runtime::AllocatorTrim> trim_;
  ServerResult<void> result_;
};

}  // namespace postern::server
