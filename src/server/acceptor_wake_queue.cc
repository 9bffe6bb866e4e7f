/*
 * Passes events to the accept thread: push queues one under the lock and then signals the eventfd,
 * and pop hands them out oldest first.
 */
#include "server/acceptor_wake_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace postern::server {

runtime::Result<AcceptorWakeQueue> AcceptorWakeQueue::create() {
  auto fd = runtime::Fd::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  return AcceptorWakeQueue(std::move(*fd));
}

void AcceptorWakeQueue::push(AcceptorEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Signalled only after the event is queued, so a thread woken by it finds the event.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(event_fd_.get(), &one, sizeof one);
}

bool AcceptorWakeQueue::pop(AcceptorEvent& out) {
  std::lock_guard lock(mutex_);
  if (events_.empty()) {
    // A burst of announcements should not pin its storage for the process's life.
    std::deque<AcceptorEvent>().swap(events_);
    return false;
  }
  out = std::move(events_.front());
  events_.pop_front();
  return true;
}

void AcceptorWakeQueue::clear_wakeups() {
  // One read resets the count however many pushes raised it; a push after it makes the eventfd
  // readable again.
  uint64_t count;
  [[maybe_unused]] auto n = ::read(event_fd_.get(), &count, sizeof count);
}

}  // namespace postern::server
