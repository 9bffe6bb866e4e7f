#include "server/http1/http_service.h"

#include <malloc.h>

#include "server/http1/connection.h"

namespace postern::server::http1 {

namespace {
// Two ticks: the spare lists drop a burst's leftovers over the first, so the trim that
// follows finds them freed.
constexpr uint8_t idle_ticks_before_trim = 2;
}  // namespace

HttpService::HttpService(runtime::EventLoop& loop, const ServiceSettings& settings, std::unique_ptr<http::Handler> app)
    : loop_(loop),
      settings_(settings),
      app_(std::move(app)),
      date_(loop),
      timeouts_{runtime::TimerQueue(loop, settings.request_timeout), runtime::TimerQueue(loop, settings.keep_alive),
                runtime::TimerQueue(loop, settings.disconnect_timeout),
                runtime::TimerQueue(loop, settings.write_timeout)} {
  loop.on_tick([this](runtime::Instant) { on_tick(); });
}

void HttpService::on_tick() {
  workspaces_.trim();
  // Memory that connections freed stays with the allocator, in pieces it cannot give
  // back by itself; once the worker has none left, return the free pages. Done here and
  // not as connections end, so a busy worker pays nothing for it.
  if (ticks_before_trim_ == 0) return;
  if (connections_ > 0) {
    ticks_before_trim_ = idle_ticks_before_trim;
  } else if (--ticks_before_trim_ == 0) {
    ::malloc_trim(0);
  }
}

HttpService::~HttpService() {
  while (Connection* parked = parked_.front()) delete parked;  // unparks itself first
}

runtime::Result<std::unique_ptr<Connection>> HttpService::adopt(runtime::Fd socket) {
  ticks_before_trim_ = idle_ticks_before_trim;
  auto connection = std::make_unique<Connection>(*this, std::move(socket));
  if (auto watched = loop_.watch(connection->watch(), connection->fd()); !watched) {
    return std::unexpected(watched.error());
  }
  return connection;
}

void HttpService::serve(std::unique_ptr<Connection> connection) { Connection::start(std::move(connection)); }

}  // namespace postern::server::http1
