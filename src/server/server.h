#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "http/application.h"
#include "runtime/event_loop.h"
#include "runtime/fd.h"
#include "server/acceptor.h"
#include "server/acceptor_wake_queue.h"
#include "server/server_control.h"
#include "server/server_error.h"
#include "server/server_settings.h"
#include "server/worker.h"

namespace postern::server {

/// The service process's server: its listeners, worker pool, accept thread and control loop.
class Server {
 public:
  /// Binds nothing and starts no thread.
  static std::unique_ptr<Server> create(ServerSettings settings, http::HandlerFactory app_factory);
  /// Stops whatever is still running and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Creates a listening socket on a numeric IPv4 host and appends it to the listeners.
  ServerResult<void> bind(std::string_view host, uint16_t port);
  /// Starts the workers, the accept thread and the signal handling, then runs the
  /// control loop on `main_loop` (on the calling thread) until the server has stopped.
  ServerResult<void> run(runtime::EventLoop& main_loop);

  /// Any thread: asks a running (or about to run) server to stop, as SIGTERM (graceful)
  /// or SIGINT would.
  void request_stop(bool graceful);
  /// Any thread, tests only: worker `index` fails at its top level and is replaced.
  void fault_worker(size_t index);
  /// The port a listener actually got (useful after binding port 0).
  uint16_t local_port(size_t listener = 0) const;

 private:
  struct Listener {
    size_t index;
    runtime::Fd socket;
    sockaddr_in local;
  };

  Server(ServerSettings settings, http::HandlerFactory app_factory);
  ServerResult<std::unique_ptr<Worker>> start_worker(size_t index);
  void post_command(ControlCommand command);

  const ServerSettings settings_;
  const http::HandlerFactory app_factory_;
  std::vector<Listener> listeners_;
  std::vector<sockaddr_in> listener_addresses_;
  bool ran_ = false;
  unsigned next_thread_number_ = 0;  // every worker thread ever started, replacements included

  std::optional<AcceptorWakeQueue> wake_;
  std::optional<WorkerEnvironment> environment_;
  std::unique_ptr<Acceptor> acceptor_;
  std::vector<std::unique_ptr<Worker>> workers_;

  std::mutex control_mutex_;
  ControlChannel* control_ = nullptr;   // guarded by control_mutex_; set while run() runs
  std::vector<ControlCommand> pending_;  // guarded by control_mutex_; posted before run()
};

}  // namespace postern::server
