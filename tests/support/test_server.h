#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/application.h"
#include "runtime/event_loop.h"
#include "server/server.h"
#include "server/server_settings.h"

namespace postern::testing {

/// The whole Server in-process on 127.0.0.1 with an ephemeral port, its control loop
/// on a thread of its own: for end-to-end tests. The destructor stops it at once.
class TestServer {
 public:
  /// Two workers, small blocking pools, no signal handling, production time-outs.
  static server::ServerSettings default_settings() {
    server::ServerSettings settings;
    settings.bind_host = "127.0.0.1";
    settings.bind_port = 0;
    settings.worker_count = 2;
    settings.blocking_cap = 4;
    settings.stop_on_signals = false;
    settings.stop_pause = std::chrono::milliseconds(10);
    return settings;
  }

  /// Binds and starts the server; throws std::runtime_error when binding fails (a
  /// failed start is reported by result() and by every request being refused).
  explicit TestServer(http::HandlerFactory factory, server::ServerSettings settings = default_settings()) {
    std::string host = settings.bind_host;
    uint16_t port = settings.bind_port;
    server_ = server::Server::create(std::move(settings), std::move(factory));
    if (auto bound = server_->bind(host, port); !bound) {
      throw std::runtime_error("test server cannot bind: " + bound.error().description);
    }
    auto loop = runtime::EventLoop::create(1);
    if (!loop) throw std::runtime_error("test server cannot create its main loop: " + loop.error().describe());
    loop_ = std::move(*loop);
    commands_ = std::make_shared<server::ControlChannel>(*loop_);
    thread_ = std::thread([this] { result_ = server_->run(*loop_, commands_); });
  }

  ~TestServer() {
    request_stop(false);
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return server_->local_port(); }
  server::Server& server() { return *server_; }

  /// Stops the server as SIGTERM (graceful) or SIGINT would and waits for run() to end.
  const server::ServerResult<void>& stop(bool graceful) {
    request_stop(graceful);
    if (thread_.joinable()) thread_.join();
    return *result_;
  }

 private:
  // A server that has stopped has closed its queue: the request is then handed back, unsent.
  void request_stop(bool graceful) { static_cast<void>(commands_->send(server::StopServer{graceful})); }

  std::unique_ptr<runtime::EventLoop> loop_;
  std::shared_ptr<server::ControlChannel> commands_;
  std::unique_ptr<server::Server> server_;
  std::optional<server::ServerResult<void>> result_;
  std::thread thread_;
};

}  // namespace postern::testing
