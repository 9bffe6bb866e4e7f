#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/fd.h"
#include "runtime/intrusive_list.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace postern::runtime {

class BlockingPool;

/// Readiness state of one descriptor registered with a loop (edge-triggered).
/// The flags remember an edge until the owner sees EAGAIN, so a read or write is
/// attempted without a syscall only when the kernel has said there is something to do.
struct IoWatch {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  bool hung_up = false;         // the peer closed: reads go on until they return 0
  bool writes_watched = false;  // writability is asked of epoll only once a write would block
  std::coroutine_handle<> reader;
  std::coroutine_handle<> writer;
  /// With no coroutine waiting to read, readability calls this instead, so an object can
  /// wait for its next byte without keeping a task.
  void (*on_readable)(void* owner) = nullptr;
  void* owner = nullptr;
};

/// A resumption handed to a loop from another thread: the one way in, lock-free. It lives
/// with the waiter (in its frame, or in the channel it waits on) and, once posted, belongs to
/// the loop until the loop resumes `handle`: it must neither move nor be posted again before.
struct RemoteResume {
  std::coroutine_handle<> handle;
  RemoteResume* next = nullptr;
};

/// Awaits readability or writability of a watch, or the deadline of a timer.
/// co_await yields true when ready, false when the deadline came first, also when it
/// expired before the wait began (nobody was waiting then); a disarmed timer sets no deadline.
struct WaitAwaiter {
  EventLoop& loop;
  IoWatch& watch;
  Timer* timer;  // null for waits that have no deadline at all
  bool for_write;
  bool failed = false;  // writability could not be watched: the wait reports a time-out

  bool ready() const noexcept { return for_write ? watch.writable : watch.readable; }
  bool expired() const noexcept { return timer && timer->expired(); }
  bool await_ready() const noexcept { return ready() || expired(); }
  bool await_suspend(std::coroutine_handle<> h) noexcept;
  bool await_resume() noexcept;
  ~WaitAwaiter();
};

/// A single-threaded epoll loop: readiness, fixed-duration timers, owned tasks, a
/// cached clock with a 500 ms tick, cross-thread resumption and, once asked for, a blocking pool.
class EventLoop {
 public:
  static constexpr Duration tick_interval = std::chrono::milliseconds(500);

  /// Creates the loop; blocking_cap is the most `blocking-worker` threads at a time.
  static Result<std::unique_ptr<EventLoop>> create(unsigned blocking_cap = 1);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Runs until stop() is called. Must be called on the loop's own thread.
  void run();
  /// Asks the loop to return from run(); callable from any thread.
  void stop();
  bool stopping() const { return stop_requested_.load(std::memory_order_acquire); }

  /// Starts a task owned by the loop; destroying the loop destroys it.
  void spawn(Task<void> task);
  /// Joins the blocking pool and destroys every task still owned by the loop (closing
  /// their sockets). Call it before destroying what those tasks use; the loop must not
  /// run again afterwards.
  void cancel_tasks();
#ifdef POSTERN_TEST_SEAMS
  /// The tasks the loop owns, for tests that see a task end: builds with the tests only.
  size_t task_count() const { return tasks_.size(); }
#endif

  /// The instant cached at the last tick (at most 500 ms old).
  Instant now() const { return cached_now_; }
  /// Called on every tick with the fresh instant (the date cache hangs here).
  void on_tick(std::function<void(Instant)> hook);

  /// Watches readability (edge-triggered); writability only once a wait for it begins, so
  /// a new socket's first writable edge costs no wake-up.
  Result<void> watch(IoWatch& watch, int fd);
  WaitAwaiter readable(IoWatch& w, Timer& deadline) { return {*this, w, &deadline, false}; }
  WaitAwaiter writable(IoWatch& w, Timer& deadline) { return {*this, w, &deadline, true}; }
  /// Waits with no deadline, for descriptors a peer cannot hold open (eventfds, listeners).
  WaitAwaiter readable(IoWatch& w) { return {*this, w, nullptr, false}; }

  /// Resumes r.handle on this loop's thread, after the resumptions posted before it;
  /// callable from any thread, lock-free. Wakes the loop only when it sleeps.
  void post(RemoteResume& r) noexcept;
  /// Suspends the caller for at least d of real time (not of the cached clock).
  Task<void> sleep(Duration d);

  /// The loop's blocking pool, made on its first use (loop thread only): a loop that never
  /// blocks (the main one, the acceptor's) has none.
  BlockingPool& blocking_pool() { return pool_ ? *pool_ : make_blocking_pool(); }

  /// The loop running on the calling thread, if any.
  static EventLoop* current();

 private:
  friend class TimerQueue;
  friend class Timer;
  friend struct WaitAwaiter;
  static constexpr int max_events = 256;
  static constexpr int max_ready_rounds = 100;
  static constexpr size_t max_expiries_per_turn = 64;

  explicit EventLoop(Fd epoll, Fd wake, unsigned blocking_cap);
  void dispatch(const epoll_event& event);
  /// Handles the readiness there is now, without waiting; false when the wait failed.
  bool dispatch_ready_now(epoll_event (&events)[max_events]);
  bool watch_writes(IoWatch& w);
  void drain_remote() noexcept;
  void wake_if_sleeping() noexcept;
  void wake() noexcept;
  int wait_timeout_ms(Instant real_now) const;
  /// Fires the timers due at now, at most max_expiries_per_turn, and takes the earliest
  /// deadline left: one already due when some are left, so the next wait does not sleep.
  void expire_timers(Instant now);
  void note_deadline(Instant deadline) { timers_due_from_ = std::min(timers_due_from_, deadline); }
  TimerQueue& queue_for(Duration d);
  void unlink_task(detail::PromiseBase* task);
  [[gnu::cold, gnu::noinline]] BlockingPool& make_blocking_pool();

  Fd epoll_;
  Fd wake_;
  IoWatch wake_watch_;
  std::atomic<bool> stop_requested_{false};
  Instant cached_now_;
  Instant next_tick_;
  std::vector<std::function<void(Instant)>> tick_hooks_;
  std::vector<TimerQueue*> timer_queues_;
  // No timer is due before this: the earliest deadline after the last expiry, lowered by
  // every arm, so turns in between look at no queue. A disarm leaves it early, which
  // costs one needless look.
  Instant timers_due_from_ = Instant::max();
  std::vector<std::unique_ptr<TimerQueue>> owned_queues_;
  std::vector<std::coroutine_handle<>> ready_;
  std::vector<std::coroutine_handle<>> ready_batch_;
  // Spawned tasks, linked through their promises: no allocation per spawn.
  IntrusiveList<detail::PromiseBase> tasks_;

  // Set while the loop is about to sleep in epoll_wait: only then does a post from
  // another thread pay for an eventfd write.
  std::atomic<bool> sleeping_{false};
  // Posts from other threads, newest first; taken whole by the loop.
  std::atomic<RemoteResume*> remote_chain_{nullptr};

  const unsigned blocking_cap_;
  std::unique_ptr<BlockingPool> pool_;
};

}  // namespace postern::runtime
