#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/application.h"
#include "http1/connection.h"
#include "http1/date_cache.h"
#include "http1/service_settings.h"
#include "http1/workspace.h"
#include "runtime/allocator_trim.h"
#include "runtime/event_loop.h"
#include "runtime/fd.h"
#include "runtime/intrusive_list.h"

namespace postern::http1 {

/// The time-outs a connection waits under, one queue each.
enum class Wait : uint8_t { request, keep_alive, disconnect, write };

/// The HTTP/1 connection layer of one worker: owns the worker's application, its date
/// cache, the time-out queues and the spare buffers its connections share, and the
/// connections that are parked between requests.
class HttpService {
 public:
  HttpService(runtime::EventLoop& loop, const ServiceSettings& settings, std::unique_ptr<http::Handler> app);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  /// Registers an accepted non-blocking socket with the loop; fails when epoll refuses it,
  /// and the connection built for it is gone again (its end hook has run).
  runtime::Result<std::unique_ptr<Connection>> adopt(runtime::Fd socket);
  /// Serves the connection until it is finished, closed or dropped; the service owns it
  /// meanwhile, in tasks on the loop or parked while it waits for a request.
  void serve(std::unique_ptr<Connection> connection);

  /// A graceful stop has begun: every answer from now on is its connection's last.
  /// Idle connections keep waiting for their next request, or their keep-alive time-out.
  void begin_stop() { stopping_ = true; }
  bool stopping() const { return stopping_; }

  /// Asked to give memory back to the kernel whenever a burst is over; null: nobody is.
  void request_trims_from(runtime::AllocatorTrim* trim) { trim_ = trim; }

  /// Called whenever a connection of this service is gone, however it ended.
  void on_connection_end(void (*hook)(void* context), void* context) {
    connection_end_ = hook;
    connection_end_context_ = context;
  }

  // What the connections of this worker share.
  runtime::EventLoop& loop() { return loop_; }
  const ServiceSettings& settings() const { return settings_; }
  http::Handler& app() { return *app_; }
  HeadBudget& head_budget() { return *settings_.head_budget; }
  std::string_view date() { return date_.text(); }

  /// Whether that time-out is on: a zero setting turns it off.
  bool has(Wait wait) const { return queue(wait).duration().count() > 0; }
  /// Arms the timer for that wait from now; false, leaving the timer as it was, when the
  /// time-out is off.
  bool arm(Wait wait, runtime::Timer& timer) {
    runtime::TimerQueue& q = queue(wait);
    if (q.duration().count() == 0) return false;
    q.arm(timer);
    return true;
  }

  std::unique_ptr<Workspace> take_workspace() { return workspaces_.take(); }
  /// Spares are kept for reuse up to a few, plus one per connection that is not parked,
  /// so that connections gone idle do not leave their buffers held.
  void give_workspace(std::unique_ptr<Workspace> workspace) {
    workspaces_.give(std::move(workspace), spare_keep + (connections_ - parked_.size()));
  }

  /// Counts a connection from its construction to its destruction.
  void connection_opened() { burst_.opened(++connections_); }
  void connection_closed() {
    --connections_;
    if (connection_end_) connection_end_(connection_end_context_);
  }
  /// A parked connection is owned by the service until it is unparked.
  void hold_parked(Connection& connection) { parked_.push_front(connection); }
  void release_parked(Connection& connection) { parked_.remove(connection); }

 private:
  runtime::TimerQueue& queue(Wait wait) { return timeouts_[static_cast<size_t>(wait)]; }
  const runtime::TimerQueue& queue(Wait wait) const { return timeouts_[static_cast<size_t>(wait)]; }
  void on_tick();

  runtime::EventLoop& loop_;
  ServiceSettings settings_;
  std::unique_ptr<http::Handler> app_;
  DateCache date_;
  std::array<runtime::TimerQueue, 4> timeouts_;  // one queue per Wait, in its order
  WorkspacePool workspaces_;
  void (*connection_end_)(void* context) = nullptr;
  void* connection_end_context_ = nullptr;
  runtime::IntrusiveList<Connection> parked_;  // connections waiting for their next request
  size_t connections_ = 0;
  bool stopping_ = false;
  // When a burst is over, the spares go back to the allocator and `trim_` (the process's
  // one trimmer, if any) is asked to return the pages.
  runtime::TrimSchedule burst_;
  runtime::AllocatorTrim* trim_ = nullptr;
};

}  // namespace postern::http1
