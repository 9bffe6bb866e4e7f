#pragma once

#include <chrono>
#include <coroutine>

#include "runtime/intrusive_list.h"

namespace postern::runtime {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

class TimerQueue;

/// One deadline on a TimerQueue. Arming and disarming are O(1) and make no syscall.
/// A coroutine waiting on readiness may name a Timer; when the timer expires, that
/// coroutine is resumed and its wait reports a time-out.
class Timer : public ListHook {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { disarm(); }

  bool armed() const { return queue_ != nullptr; }
  bool expired() const { return expired_; }
  void disarm();
  /// With no coroutine waiting on it, expiry calls this instead (may free the timer).
  void on_expiry(void (*hook)(void* context), void* context) {
    expiry_hook_ = hook;
    expiry_context_ = context;
  }

 private:
  friend class TimerQueue;
  friend class EventLoop;
  friend struct WaitAwaiter;
  TimerQueue* queue_ = nullptr;
  Instant deadline_{};
  bool expired_ = false;
  std::coroutine_handle<> waiter_;
  void (*expiry_hook_)(void* context) = nullptr;
  void* expiry_context_ = nullptr;
};

class EventLoop;

/// Deadlines of one fixed duration. Because every deadline is the loop's cached
/// instant plus the same duration, appending keeps the list sorted: expiry pops from
/// the head until it meets a live deadline.
class TimerQueue {
 public:
  TimerQueue(EventLoop& loop, Duration duration);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Duration duration() const { return duration_; }
  /// (Re-)arms the timer: deadline = cached now + duration. Clears a previous expiry.
  void arm(Timer& timer);

 private:
  friend class Timer;
  friend class EventLoop;
  void unlink(Timer& timer);
  /// Fires the timers whose deadline is at or before now, earliest first, at most `budget`
  /// of them (less what it fired).
  void expire(Instant now, size_t& budget);

  EventLoop& loop_;
  Duration duration_;
  IntrusiveList<Timer> timers_;  // by deadline, earliest first
};

}  // namespace postern::runtime
