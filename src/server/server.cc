#include "server/server.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <string>

#include "server/signals.h"

namespace postern::server {

std::unique_ptr<Server> Server::create(ServerSettings settings, http::HandlerFactory app_factory) {
  return std::unique_ptr<Server>(new Server(std::move(settings), std::move(app_factory)));
}

Server::Server(ServerSettings settings, http::HandlerFactory app_factory)
    : settings_(std::move(settings)), app_factory_(std::move(app_factory)) {}

Server::~Server() {
  {
    std::lock_guard lock(control_mutex_);
    control_ = nullptr;
  }
  // The accept thread goes first so nothing is handed to a worker being torn down.
  acceptor_.reset();
  workers_.clear();
}

ServerResult<void> Server::bind(std::string_view host, uint16_t port) {
  std::string where = std::string(host) + ":" + std::to_string(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1) {
    return std::unexpected(ServerError::start("cannot listen on " + where + ": not a numeric IPv4 address"));
  }
  auto failed = [&](std::string what) {
    return std::unexpected(ServerError::start(what + " " + where, runtime::OsError::last()));
  };

  runtime::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket) return failed("cannot create a socket for");
  int one = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return failed("cannot set SO_REUSEADDR for");
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failed("cannot listen on");
  }
  int backlog = static_cast<int>(std::min<uint64_t>(settings_.listen_backlog, INT_MAX));
  if (::listen(socket.get(), backlog) != 0) return failed("cannot listen on");

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return std::unexpected(ServerError::fatal(
        "main", "cannot read the local address of " + where + ": " + runtime::OsError::last().describe()));
  }
  int non_blocking = 1;
  if (::ioctl(socket.get(), FIONBIO, &non_blocking) != 0) return failed("cannot make non-blocking the listener on");
  length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return failed("cannot read the local address of");
  }
  listeners_.push_back(Listener{listeners_.size(), std::move(socket), local});
  listener_addresses_.push_back(local);
  return {};
}

uint16_t Server::local_port(size_t listener) const {
  if (listener >= listener_addresses_.size()) return 0;
  return ntohs(listener_addresses_[listener].sin_port);
}

ServerResult<std::unique_ptr<Worker>> Server::start_worker(size_t index) {
  return Worker::start(*environment_, index, next_thread_number_++);
}

void Server::post_command(ControlCommand command) {
  std::lock_guard lock(control_mutex_);
  if (control_) {
    control_->send(std::move(command));
  } else {
    pending_.push_back(std::move(command));
  }
}

void Server::request_stop(bool graceful) { post_command(StopServer{graceful}); }

void Server::fault_worker(size_t index) { post_command(FaultWorker{index}); }

ServerResult<void> Server::run(runtime::EventLoop& main_loop) {
  if (ran_) return std::unexpected(ServerError::start("the server has already run"));
  ran_ = true;

  auto wake = AcceptorWakeQueue::create();
  if (!wake) return std::unexpected(ServerError::start("cannot create the accept wake queue", wake.error()));
  wake_.emplace(std::move(*wake));
  auto acceptor = Acceptor::create(*wake_, [this](size_t index) { post_command(WorkerFaulted{index}); });
  if (!acceptor) {
    return std::unexpected(ServerError::start("cannot create the accept readiness set", acceptor.error()));
  }
  acceptor_ = std::move(*acceptor);

  if (settings_.worker_count > AvailabilitySet::capacity) {
    return std::unexpected(ServerError::fatal(
        "main", "worker count " + std::to_string(settings_.worker_count) + " exceeds " +
                    std::to_string(AvailabilitySet::capacity)));
  }
  environment_.emplace(WorkerEnvironment{settings_, app_factory_, *wake_, listener_addresses_});
  for (size_t i = 0; i < settings_.worker_count; ++i) {
    auto worker = start_worker(i);
    if (!worker) return std::unexpected(std::move(worker.error()));
    workers_.push_back(std::move(*worker));
  }

  for (auto& listener : listeners_) {
    if (auto added = acceptor_->add_listener(listener.index, std::move(listener.socket)); !added) {
      return std::unexpected(ServerError::start("cannot watch listener " + std::to_string(listener.index), added.error()));
    }
  }
  for (auto& worker : workers_) {
    acceptor_->add_link(worker->link());
    if (!acceptor_->make_available(worker->index())) {
      return std::unexpected(ServerError::fatal("main", "worker index " + std::to_string(worker->index()) +
                                                            " exceeds the availability set"));
    }
  }
  if (auto started = acceptor_->start(); !started) {
    return std::unexpected(ServerError::start("can not start the accept thread", started.error()));
  }

  std::unique_ptr<SignalWatch> signals;
  if (settings_.stop_on_signals) {
    // Without an eventfd to poke, the handlers are not installed and the signals keep
    // their default action, which still ends the process.
    if (auto installed = SignalWatch::install(main_loop)) signals = std::move(*installed);
  }

  ServerControl control(main_loop,
                        ControlledParts{settings_, workers_, [this](size_t index) { return start_worker(index); },
                                        *wake_, *acceptor_},
                        std::move(signals));
  {
    std::lock_guard lock(control_mutex_);
    control_ = &control.commands();
    for (auto& command : pending_) control_->send(std::move(command));
    pending_.clear();
  }
  main_loop.spawn(control.run());
  main_loop.run();
  {
    std::lock_guard lock(control_mutex_);
    control_ = nullptr;
  }
  return control.result();
}

}  // namespace postern::server
