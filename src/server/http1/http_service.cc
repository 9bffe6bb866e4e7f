#include "server/http1/http_service.h"

#include <malloc.h>

#include "server/http1/connection.h"

namespace postern::server::http1 {

namespace {
// Below this many connections a fall to half is too small to be worth a trim; an empty
// worker trims whatever its peak was.
constexpr size_t burst_floor = 64;
}  // namespace

HttpService::HttpService(runtime::EventLoop& loop, const ServiceSettings& settings, std::unique_ptr<http::Handler> app)
    : loop_(loop),
      settings_(settings),
      app_(std::move(app)),
      date_(loop),
      timeouts_{runtime::TimerQueue(loop, settings.request_timeout), runtime::TimerQueue(loop, settings.keep_alive),
                runtime::TimerQueue(loop, settings.disconnect_timeout),
                runtime::TimerQueue(loop, settings.write_timeout)} {
  // A service on its own (as in tests of the layer alone) still has a ceiling.
  if (!settings_.head_budget) settings_.head_budget = std::make_shared<HeadBudget>(default_head_memory);
  loop.on_tick([this](runtime::Instant) { on_tick(); });
}

void HttpService::on_tick() {
  workspaces_.trim();
  // Memory that connections freed stays with the allocator, in pieces it cannot give back
  // by itself. Once the worker holds at most half of its peak since the last trim (after a
  // burst, also while a few clients stay), or none, return the free pages. Done on a tick
  // and not as connections end, so a busy worker pays nothing for it.
  if (peak_since_trim_ == 0) return;
  const bool fallen = connections_ == 0 || (peak_since_trim_ >= burst_floor && connections_ * 2 <= peak_since_trim_);
  if (!fallen) {
    ticks_before_trim_ = idle_ticks_before_trim;
  } else if (--ticks_before_trim_ == 0) {
    ::malloc_trim(0);
    peak_since_trim_ = connections_;
    ticks_before_trim_ = idle_ticks_before_trim;
  }
}

HttpService::~HttpService() {
  while (Connection* parked = parked_.front()) delete parked;  // unparks itself first
}

runtime::Result<std::unique_ptr<Connection>> HttpService::adopt(runtime::Fd socket) {
  auto connection = std::make_unique<Connection>(*this, std::move(socket));
  if (auto watched = loop_.watch(connection->watch(), connection->fd()); !watched) {
    return std::unexpected(watched.error());
  }
  return connection;
}

void HttpService::serve(std::unique_ptr<Connection> connection) { Connection::start(std::move(connection)); }

}  // namespace postern::server::http1
