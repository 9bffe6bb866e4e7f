/*
 * Keeps timers in queues registered with an event loop: arm stamps a deadline and appends, while
 * expire pops due heads and resumes each one's waiter or, lacking one, calls its hook.
 */
#include "runtime/timer.h"

#include <algorithm>

#include "runtime/event_loop.h"

namespace postern::runtime {

void Timer::disarm() {
  if (queue_) queue_->unlink(*this);
}

TimerQueue::TimerQueue(EventLoop& loop, Duration duration) : loop_(loop), duration_(duration) {
  loop_.timer_queues_.push_back(this);
}

TimerQueue::~TimerQueue() {
  while (Timer* timer = timers_.front()) unlink(*timer);
  auto& queues = loop_.timer_queues_;
  queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
}

void TimerQueue::arm(Timer& timer) {
  // A timer has one set of links, so re-arming first takes it out of its current queue, even a
  // different one.
  if (timer.queue_) timer.queue_->unlink(timer);
  timer.expired_ = false;
  timer.deadline_ = loop_.now() + duration_;
  timer.queue_ = this;
  timers_.push_back(timer);
  loop_.note_deadline(timer.deadline_);
}

void TimerQueue::unlink(Timer& timer) {
  timers_.remove(timer);
  timer.queue_ = nullptr;
}

void TimerQueue::expire(Instant now, size_t& budget) {
  // Re-read the head each time: a resumed waiter may disarm or destroy other timers.
  while (Timer* head = timers_.front()) {
    if (head->deadline_ > now || budget == 0) break;
    --budget;
    Timer& timer = *head;
    // Unlinked before control leaves, because the waiter or hook may re-arm or destroy the timer;
    // it is not touched afterwards.
    unlink(timer);
    timer.expired_ = true;
    if (auto waiter = std::exchange(timer.waiter_, {})) {
      waiter.resume();
    } else if (timer.expiry_hook_) {
      timer.expiry_hook_(timer.expiry_context_);
    }
  }
}

}  // namespace postern::runtime
