#include "server/http1/http_service.h"

#include "runtime/frame_pool.h"
#include "server/http1/connection.h"

namespace postern::server::http1 {

namespace {
// Below this many connections a fall to half is too small to be worth a release; an empty
// worker releases whatever its peak was.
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
  loop.on_tick([this](runtime::Instant) { on_tick(); });
}

void HttpService::on_tick() {
  workspaces_.trim();
  // Once the worker holds at most half of its peak since the last release (after a burst,
  // also while a few clients stay), or none, its spare workspaces and frames beyond a few go
  // back to the allocator at once. The pages are returned by the process's one trim on the
  // main thread (server/allocator_trim.h), which waits a tick longer, so it finds them freed;
  // the worker itself never walks the allocator's arenas.
  if (peak_since_release_ == 0) return;
  const bool fallen =
      connections_ == 0 || (peak_since_release_ >= burst_floor && connections_ * 2 <= peak_since_release_);
  if (!fallen) return;
  workspaces_.release(spare_keep_after_burst);
  runtime::FramePool::local().release(runtime::FramePool::keep_after_burst);
  peak_since_release_ = connections_;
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
