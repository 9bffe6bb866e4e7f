/*
 * Opens the listening socket, then hands it to a ServerControl that runs on the caller's loop. The
 * order is create, bind, run: bind stores the listener and its port only once every socket step
 * has succeeded, and run moves that listener away, so a server runs once. Failures come back as
 * ServerResult values.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "server/server_control.h"

namespace postern::server {

std::unique_ptr<Server> Server::create(ServerSettings settings, http::HandlerFactory app_factory) {
  return std::unique_ptr<Server>(new Server(std::move(settings), std::move(app_factory)));
}

namespace {
// The one head budget of the process, handed to every worker's service with its settings.
ServerSettings with_head_budget(ServerSettings settings) {
  // Copies of the settings share this one budget through the pointer, so the limit holds across
  // workers, not per worker.
  settings.http.head_budget = std::make_shared<http1::HeadBudget>(static_cast<size_t>(settings.head_memory));
  return settings;
}
}  // namespace

Server::Server(ServerSettings settings, http::HandlerFactory app_factory)
    : settings_(with_head_budget(std::move(settings))), app_factory_(std::move(app_factory)) {}

ServerResult<void> Server::bind(std::string_view host, uint16_t port) {
  std::string where = std::string(host) + ":" + std::to_string(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton needs a terminated string, hence the copy, and returns 0 for malformed text without
  // setting errno, so this error carries no system description.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1) {
    return std::unexpected(ServerError::start("cannot listen on " + where + ": not a numeric IPv4 address"));
  }
  // Reads errno, so it must be called straight after the failing call.
  auto failed = [&](const std::string& what) {
    return std::unexpected(ServerError::start(what + " " + where, runtime::Error::last()));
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
  // listen takes an int: a larger setting is capped at INT_MAX instead of turning negative in the
  // cast.
  int backlog = static_cast<int>(std::min<uint64_t>(settings_.listen_backlog, INT_MAX));
  if (::listen(socket.get(), backlog) != 0) return failed("cannot listen on");

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return std::unexpected(ServerError::fatal(
        "main", "cannot read the local address of " + where + ": " + runtime::Error::last().describe()));
  }
  int non_blocking = 1;
  if (::ioctl(socket.get(), FIONBIO, &non_blocking) != 0) return failed("cannot make non-blocking the listener on");
  length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return failed("cannot read the local address of");
  }
  listener_ = std::move(socket);
  local_port_ = ntohs(local.sin_port);
  return {};
}

ServerResult<void> Server::run(runtime::EventLoop& main_loop, std::shared_ptr<ControlChannel> commands) {
  if (ran_) return std::unexpected(ServerError::start("the server has already run"));
  // Set before the start, so a failed run also counts and cannot be repeated.
  ran_ = true;

  ServerControl control(main_loop, settings_, app_factory_, std::move(listener_), std::move(commands));
  // The spawned task uses `control`, a local: run() returns only after the loop has ended, which
  // the task itself brings about with its last step.
  main_loop.spawn(control.run());
  main_loop.run();
  return control.result();
}

}  // namespace postern::server
