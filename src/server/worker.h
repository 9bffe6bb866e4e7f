#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/application.h"
#include "runtime/allocator_trim.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "server/messages.h"
#include "server/server_error.h"
#include "server/server_settings.h"

namespace postern::http1 {
class HttpService;
}  // namespace postern::http1

namespace postern::server {

/// What every worker is built from; owned by ServerControl, read-only while workers run.
struct WorkerEnvironment {
  const ServerSettings& settings;
  const http::HandlerFactory& app_factory;
  /// Told when a worker is below its limit again.
  std::shared_ptr<AcceptorInbox> acceptor;
  /// Told how a worker's start went and when it is done stopping.
  std::shared_ptr<ReportChannel> reports;
  /// Asked to give memory back once a worker's burst is over; none: nothing is trimmed.
  std::shared_ptr<runtime::AllocatorTrim> trim;
};

/// One worker thread with its own runtime, application and connections.
class Worker {
 public:
  /// Builds the runtime and starts thread `worker-<thread_number>`, which builds the
  /// application and reports `started` or `start_failed` on the environment's reports.
  static ServerResult<std::unique_ptr<Worker>> start(const WorkerEnvironment& environment, size_t index,
                                                     unsigned thread_number);
  /// Stops the runtime and joins the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  size_t index() const { return index_; }
  /// The Acceptor's handle on this worker.
  WorkerLink link() const { return WorkerLink{index_, inbox_, counter_}; }

  /// Any thread: asks the worker to stop; the answer comes as a `stopped` report, also
  /// when the worker is gone.
  void request_stop(bool graceful);
  /// Any thread: ends the runtime, dropping the connections still on it.
  void stop_runtime() { loop_->stop(); }
  void join();

 private:
  Worker(const WorkerEnvironment& environment, size_t index, std::string thread_name,
         std::unique_ptr<runtime::EventLoop> loop);
  void thread_main();
  bool build_service();
  runtime::Task<void> run_loop();
  runtime::Task<void> serve_inbox();
  /// Carries out `stop_` and answers it.
  runtime::Task<void> handle_stop();
  void adopt(QueuedConnection connection);
  /// Unserved: a socket is closed and its count released; a stop request is answered.
  void drop(WorkerMessage& message);
  void drop_queued();
  void connection_ended();
  void close_inbox();

  const WorkerEnvironment& environment_;
  const size_t index_;
  const std::string thread_name_;
  std::unique_ptr<runtime::EventLoop> loop_;
  std::shared_ptr<ConnectionCounter> counter_;
  std::shared_ptr<WorkerInbox> inbox_;
  std::thread thread_;

  // Worker thread only.
  std::unique_ptr<http1::HttpService> service_;
  std::optional<StopRequest> stop_;  // the one taken from the inbox
};

}  // namespace postern::server
