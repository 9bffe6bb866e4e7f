#include "http1/http_service.h"

#include "http1/connection.h"
#include "runtime/frame_pool.h"

namespace postern::http1 {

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
  // A burst is over (runtime::TrimSchedule): the spare workspaces and frames beyond a few go
  // back to the allocator at once, and the process's one trimmer, on the main thread, returns
  // the pages at its next tick, so it finds them freed. The worker itself never walks the
  // allocator's arenas: done here, that stalled every connection of the worker.
  if (!burst_.on_tick(connections_)) return;
  workspaces_.release(spare_keep_after_burst);
  runtime::FramePool::local().shrink_to(runtime::FramePool::keep_after_burst);
  if (trim_) trim_->request();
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

}  // namespace postern::http1
