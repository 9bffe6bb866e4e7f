#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/application.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "server/acceptor_wake_queue.h"
#include "server/server_error.h"
#include "server/server_settings.h"
#include "server/worker_link.h"

namespace postern::server {

namespace http1 {
class Connection;
class HttpService;
}  // namespace http1

/// What every worker is built from; owned by the Server, read-only while workers run.
struct WorkerEnvironment {
  const ServerSettings& settings;
  const http::HandlerFactory& app_factory;
  AcceptorWakeQueue& wake;
  /// Local address of each listener, in listener order; one HTTP service is built per entry.
  std::vector<sockaddr_in> listeners;
};

/// One worker thread with its own runtime, application and connections.
class Worker {
 public:
  /// Starts thread `worker-<thread_number>` and waits until it has built its services.
  static ServerResult<std::unique_ptr<Worker>> start(const WorkerEnvironment& environment, size_t index,
                                                    unsigned thread_number);
  /// Stops the runtime and joins the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  size_t index() const { return index_; }
  const std::string& thread_name() const { return thread_name_; }
  /// The Acceptor's handle on this worker.
  WorkerLink link() const { return WorkerLink{index_, inbox_, counter_}; }

  /// Any thread: the reply, or nothing when the worker is gone.
  std::optional<std::future<bool>> request_stop(bool graceful);
  /// Any thread: makes the worker fail at its top level (tests of replacement).
  bool inject_fault();
  /// Any thread: ends the runtime, dropping the connections still on it.
  void stop_runtime();
  void join();

 private:
  struct StartReport {
    std::optional<ServerError> error;
  };
  Worker(const WorkerEnvironment& environment, size_t index, unsigned thread_number);
  void thread_main(std::promise<StartReport> started);
  runtime::Task<void> run_loop();
  runtime::Task<void> serve_inbox();
  runtime::Task<void> handle_stop(StopRequest request, std::vector<QueuedConnection> waiting);
  runtime::Task<void> sleep_until(runtime::Instant target);
  void admit(QueuedConnection connection);
  void discard(QueuedConnection connection);
  void release_one();
  void close_inbox();

  const WorkerEnvironment& environment_;
  const size_t index_;
  const std::string thread_name_;
  std::shared_ptr<ConnectionCounter> counter_;
  std::shared_ptr<WorkerInbox> inbox_;  // created on the worker thread, before the start report
  std::thread thread_;

  // Worker thread only.
  runtime::EventLoop* loop_ = nullptr;
  std::vector<std::unique_ptr<http1::HttpService>> services_;
  std::optional<std::string> fault_;

  // Lets other threads stop the runtime without racing its destruction.
  std::mutex runtime_mutex_;
  runtime::EventLoop* running_loop_ = nullptr;  // guarded by runtime_mutex_
};

}  // namespace postern::server
