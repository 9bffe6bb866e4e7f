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
  while (head_) unlink(*head_);
  auto& queues = loop_.timer_queues_;
  queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
}

void TimerQueue::arm(Timer& timer) {
  if (timer.queue_) timer.queue_->unlink(timer);
  timer.fired_ = false;
  timer.deadline_ = loop_.now() + duration_;
  timer.queue_ = this;
  timer.prev_ = tail_;
  timer.next_ = nullptr;
  if (tail_) {
    tail_->next_ = &timer;
  } else {
    head_ = &timer;
  }
  tail_ = &timer;
}

void TimerQueue::unlink(Timer& timer) {
  if (timer.prev_) {
    timer.prev_->next_ = timer.next_;
  } else {
    head_ = timer.next_;
  }
  if (timer.next_) {
    timer.next_->prev_ = timer.prev_;
  } else {
    tail_ = timer.prev_;
  }
  timer.prev_ = timer.next_ = nullptr;
  timer.queue_ = nullptr;
}

void TimerQueue::expire(Instant now) {
  // Re-read the head each time: a resumed waiter may disarm or destroy other timers.
  while (head_ && head_->deadline_ <= now) {
    Timer& timer = *head_;
    unlink(timer);
    timer.fired_ = true;
    if (auto waiter = std::exchange(timer.waiter_, {})) {
      waiter.resume();
    } else if (timer.fire_hook_) {
      timer.fire_hook_(timer.fire_context_);
    }
  }
}

}  // namespace postern::runtime
