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

/// The HTTP/1 connection layer of one worker: owns the worker's application, its date
/// cache, the deadline queues and the spare buffers its connections share, and the
/// connections that are parked between requests.
class HttpService {
 public:
  HttpService(runtime::EventLoop& loop, const ServiceSettings& settings, std::unique_ptr<http::Handler> app);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  /// Takes an accepted non-blocking socket and serves it until it is finished, closed or
  /// dropped; the service owns it meanwhile, in tasks on the loop or parked while it waits
  /// for a request. Fails when epoll refuses the socket, and the connection built for it is
  /// gone again (its end hook has run).
  runtime::Result<void> adopt(runtime::Fd socket);

  /// A graceful stop has begun: every answer from now on is its connection's last.
  /// Idle connections keep waiting for their next request, or until their keep-alive deadline.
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
  http::Handler& app() { return *app_; }
  HeadBudget& head_budget() { return *head_budget_; }
  std::string_view date() { return date_.text(); }

  /// Whether that deadline is on: a zero setting turns it off.
  bool has(Deadline deadline) const { return queue(deadline).duration().count() > 0; }
  /// Arms the timer for that deadline from now; false, leaving the timer as it was, when the
  /// deadline is off.
  bool arm(Deadline deadline, runtime::Timer& timer) {
    if (!has(deadline)) return false;
    queue(deadline).arm(timer);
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
  void park(Connection& connection) { parked_.push_front(connection); }
  void unpark(Connection& connection) { parked_.remove(connection); }

 private:
  runtime::TimerQueue& queue(Deadline deadline) { return deadlines_[static_cast<size_t>(deadline)]; }
  const runtime::TimerQueue& queue(Deadline deadline) const { return deadlines_[static_cast<size_t>(deadline)]; }
  void on_tick();

  runtime::EventLoop& loop_;
  std::shared_ptr<HeadBudget> head_budget_;
  std::unique_ptr<http::Handler> app_;
  DateCache date_;
  std::array<runtime::TimerQueue, 4> deadlines_;  // one queue per Deadline, in its order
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
