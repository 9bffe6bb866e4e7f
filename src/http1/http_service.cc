#include "http1/http_service.h"

#include "http1/connection.h"
#include "runtime/frame_pool.h"

namespace postern::http1 {

HttpService::HttpService(runtime::EventLoop& loop, const ServiceSettings& settings, std::unique_ptr<http::Handler> app)
    : loop_(loop),
      head_budget_(settings.head_budget),
      app_(std::move(app)),
      date_(loop),
      deadlines_{
          runtime::TimerQueue(loop, settings.head_timeout), runtime::TimerQueue(loop, settings.keep_alive_timeout),
          runtime::TimerQueue(loop, settings.write_timeout), runtime::TimerQueue(loop, settings.closing_timeout)} {
  // A service on its own (as in tests of the layer alone) still has a ceiling.
  if (!head_budget_) head_budget_ = std::make_shared<HeadBudget>(default_head_memory);
  loop.on_tick([this](runtime::Instant) { on_tick(); });
}

void HttpService::on_tick() {
  workspaces_.trim();
  // A burst is over (runtime::TrimSchedule): the spare workspaces and frames beyond a few go
  // back to the allocator at once, and the process's one trimmer, on the main thread, returns
  // the pages at its next tick, so it finds them freed. The worker itself never walks the
  // allocator's arenas: done here, that stalled every connection of the worker.
  if (!burst_.on_tick(connections_)) return;
  workspaces_.shrink_to(spare_keep_after_burst);
  runtime::FramePool::local().shrink_to(runtime::FramePool::keep_after_burst);
  if (trim_) trim_->request();
}

HttpService::~HttpService() {
  while (Connection* parked = parked_.front()) delete parked;  // unparks itself first
}

runtime::Result<void> HttpService::adopt(runtime::Fd socket) {
  auto connection = std::make_unique<Connection>(*this, std::move(socket));
  if (auto watched = loop_.watch(connection->watch(), connection->fd()); !watched) {
    return std::unexpected(watched.error());
  }
  Connection::adopt(std::move(connection));
  return {};
}

}  // namespace postern::http1
