#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "http/application.h"
#include "runtime/event_loop.h"
#include "runtime/fd.h"
#include "server/messages.h"
#include "server/server_error.h"
#include "server/server_settings.h"

namespace postern::server {

/// The service process's server: its listener, worker pool, accept thread and control loop.
class Server {
 public:
  /// Binds nothing and starts no thread.
  static std::unique_ptr<Server> create(ServerSettings settings, http::HandlerFactory app_factory);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Creates the listening socket on a numeric IPv4 host.
  ServerResult<void> bind(std::string_view host, uint16_t port);
  /// Starts the workers, the accept thread and the signal handling, then runs the
  /// control loop on `main_loop` (on the calling thread) until the server has stopped.
  /// `commands`, when given, is the queue that control loop serves (its receiver is
  /// `main_loop`): whoever holds it may post a stop, from any thread and even before the run,
  /// as SIGTERM (graceful) or SIGINT would. In-process tests stop a server so; a process has
  /// its signals.
  ServerResult<void> run(runtime::EventLoop& main_loop, std::shared_ptr<ControlChannel> commands = nullptr);
  /// The port the listener actually got (useful after binding port 0).
  uint16_t local_port() const { return local_port_; }

 private:
  Server(ServerSettings settings, http::HandlerFactory app_factory);

  const ServerSettings settings_;
  const http::HandlerFactory app_factory_;
  runtime::Fd listener_;
  uint16_t local_port_ = 0;
  bool ran_ = false;
};

}  // namespace postern::server
