#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "http/application.h"
#include "runtime/event_loop.h"
#include "runtime/fd.h"
#include "server/http1/connection.h"
#include "server/http1/date_cache.h"
#include "server/http1/io_buffer.h"

namespace postern::server::http1 {

/// Time-outs of the connection layer; a zero duration turns that time-out off.
struct ServiceSettings {
  runtime::Duration keep_alive = std::chrono::seconds(5);
  runtime::Duration request_timeout = std::chrono::seconds(5);
  runtime::Duration disconnect_timeout = std::chrono::seconds(1);
  /// A response whose writing makes no progress for this long is dropped.
  runtime::Duration write_timeout = std::chrono::seconds(30);
};

class Connection;

/// The HTTP/1 connection layer of one worker for one listener: owns the worker's
/// application, its date cache and the timer queues shared by its connections.
class HttpService {
 public:
  HttpService(runtime::EventLoop& loop, const ServiceSettings& settings, std::unique_ptr<http::Handler> app);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  /// Registers an accepted non-blocking socket with the loop; fails when epoll refuses it.
  runtime::Result<std::unique_ptr<Connection>> adopt(runtime::Fd socket);
  /// Serves the connection until it is finished, closed or dropped; the service owns it
  /// meanwhile, in tasks on the loop or parked while it waits for a request.
  void serve(std::unique_ptr<Connection> connection);

  runtime::EventLoop& loop() { return loop_; }

  /// A graceful stop has begun: every answer from now on is its connection's last.
  /// Idle connections keep waiting for their next request, or their keep-alive time-out.
  void begin_stop() { stopping_ = true; }

  /// Called whenever a connection of this service is gone, however it ended.
  void on_connection_end(void (*hook)(void* context), void* context) {
    connection_end_ = hook;
    connection_end_context_ = context;
  }

 private:
  friend class Connection;
  std::unique_ptr<http::Request> take_request();
  void give_request(std::unique_ptr<http::Request> request);
  /// Spares kept for reuse: a few, plus one per connection that is not parked, so that
  /// connections gone idle do not leave their buffers held.
  size_t spare_limit() const { return spare_keep + (connections_ - parked_count_); }
  /// Arms a connection's time-out on one of the queues; a zero setting turns it off.
  static void arm(runtime::TimerQueue& queue, runtime::Timer& timer) {
    if (queue.duration().count() > 0) queue.arm(timer);
  }
  void on_tick();

  runtime::EventLoop& loop_;
  ServiceSettings settings_;
  std::unique_ptr<http::Handler> app_;
  DateCache date_;
  runtime::TimerQueue request_timeouts_;
  runtime::TimerQueue keep_alive_timeouts_;
  runtime::TimerQueue disconnect_timeouts_;
  runtime::TimerQueue write_timeouts_;
  BufferPool pool_;
  char scratch_[initial_buffer_size];  // first read after idling, before a buffer is taken
  void (*connection_end_)(void* context) = nullptr;
  void* connection_end_context_ = nullptr;
  Connection* parked_ = nullptr;  // connections waiting for their next request, owned here
  size_t parked_count_ = 0;
  size_t connections_ = 0;
  bool stopping_ = false;
  // Ticks without a connection left before the allocator's free memory goes back to the
  // kernel; zero once that is done and no connection came since.
  uint8_t ticks_before_trim_ = 0;
  SpareList<std::unique_ptr<http::Request>> spare_requests_{spare_keep, spare_cap};
};

}  // namespace postern::server::http1
