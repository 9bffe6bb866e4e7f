#include "server/http1/http_service.h"

#include "server/http1/connection.h"

namespace postern::server::http1 {

HttpService::HttpService(runtime::EventLoop& loop, const ServiceSettings& settings, std::unique_ptr<http::Handler> app)
    : loop_(loop),
      settings_(settings),
      app_(std::move(app)),
      date_(loop),
      head_timeouts_(loop, settings.request_timeout),
      keep_alive_timeouts_(loop, settings.keep_alive),
      closing_timeouts_(loop, settings.disconnect_timeout),
      write_timeouts_(loop, settings.write_timeout) {
  loop.on_tick([this](runtime::Instant) {
    pool_.trim();
    spare_requests_.trim();
  });
}

HttpService::~HttpService() {
  while (parked_) delete parked_;  // unparks itself first
}

runtime::Result<std::unique_ptr<Connection>> HttpService::adopt(runtime::Fd socket, const sockaddr_in& peer) {
  auto connection = std::make_unique<Connection>(*this, std::move(socket), peer);
  if (auto watched = loop_.watch(connection->watch(), connection->fd()); !watched) {
    return std::unexpected(watched.error());
  }
  return connection;
}

void HttpService::serve(std::unique_ptr<Connection> connection) { Connection::start(std::move(connection)); }

std::unique_ptr<http::Request> HttpService::take_request() {
  if (spare_requests_.empty()) return std::make_unique<http::Request>();
  return spare_requests_.take();
}

void HttpService::give_request(std::unique_ptr<http::Request> request) { spare_requests_.give(request, spare_limit()); }

}  // namespace postern::server::http1
