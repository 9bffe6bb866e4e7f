#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "runtime/fd.h"
#include "server/worker_link.h"

namespace postern::server {

struct WorkerAvailable {
  size_t index = 0;
};
struct WorkerAdded {
  WorkerLink link;
};
struct StopAccepting {};

using AcceptorEvent = std::variant<WorkerAvailable, WorkerAdded, StopAccepting>;

/// The accept thread's inbox: a locked FIFO plus an eventfd the accept thread watches.
class AcceptorWakeQueue {
 public:
  /// The readiness token of the eventfd; listener indexes never reach it.
  static constexpr uint64_t token = UINT64_MAX;

  static runtime::Result<AcceptorWakeQueue> create();
  AcceptorWakeQueue(AcceptorWakeQueue&& other) noexcept : event_fd_(std::move(other.event_fd_)) {}

  /// Any thread: appends the event and wakes the accept thread.
  void push(AcceptorEvent event);
  /// Accept thread: moves the oldest event into `out`; false when there is none. The
  /// lock is held only while taking it.
  bool pop(AcceptorEvent& out);
  /// Accept thread: clears the eventfd's count before the queue is drained.
  void clear_wakeups();

  int fd() const { return event_fd_.get(); }

 private:
  explicit AcceptorWakeQueue(runtime::Fd fd) : event_fd_(std::move(fd)) {}
  runtime::Fd event_fd_;
  std::mutex mutex_;
  std::deque<AcceptorEvent> events_;  // guarded by mutex_
};

}  // namespace postern::server
