#include "runtime/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <limits>

#include "runtime/blocking_pool.h"
#include "runtime/fatal_report.h"
#include "runtime/fault_injection.h"
#include "runtime/sys.h"

namespace postern::runtime {

namespace {
thread_local EventLoop* current_loop = nullptr;
}  // namespace

bool WaitAwaiter::await_suspend(std::coroutine_handle<> h) noexcept {
  if (for_write && !watch.writes_watched && !loop.watch_writes(watch)) {
    failed = true;
    return false;
  }
  (for_write ? watch.writer : watch.reader) = h;
  if (timer) timer->waiter_ = h;
  return true;
}

bool WaitAwaiter::await_resume() noexcept {
  if (failed) return false;
  (for_write ? watch.writer : watch.reader) = {};
  if (timer) timer->waiter_ = {};
  return ready();
}

WaitAwaiter::~WaitAwaiter() {
  // Destroyed while suspended (the task was dropped): forget the wait.
  auto& waiter = for_write ? watch.writer : watch.reader;
  if (waiter) waiter = {};
  if (timer && timer->waiter_) timer->waiter_ = {};
}

Result<std::unique_ptr<EventLoop>> EventLoop::create(unsigned blocking_cap) {
  auto epoll = Fd::epoll_create();
  if (!epoll) return std::unexpected(epoll.error());
  auto wake = Fd::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!wake) return std::unexpected(wake.error());
  std::unique_ptr<EventLoop> loop(new EventLoop(std::move(*epoll), std::move(*wake), blocking_cap));
  // Readability only: the writability edges an eventfd also reports would be wake-ups for nothing.
  if (auto r = loop->watch(loop->wake_watch_, loop->wake_.get()); !r) return std::unexpected(r.error());
  return loop;
}

EventLoop::EventLoop(Fd epoll, Fd wake, unsigned blocking_cap)
    : epoll_(std::move(epoll)),
      wake_(std::move(wake)),
      cached_now_(Clock::now()),
      next_tick_(cached_now_ + tick_interval),
      blocking_cap_(blocking_cap) {}

BlockingPool& EventLoop::make_blocking_pool() {
  pool_ = std::make_unique<BlockingPool>(*this, blocking_cap_);
  return *pool_;
}

EventLoop::~EventLoop() {
  cancel_tasks();
  owned_queues_.clear();
}

void EventLoop::cancel_tasks() {
  // Jobs in flight write into task frames: join the pool before dropping the tasks.
  if (pool_) pool_->shutdown();
  EventLoop* previous = current_loop;
  current_loop = this;
  while (detail::PromiseBase* task = tasks_.front()) {
    unlink_task(task);
    task->frame.destroy();
  }
  // Resumptions still posted may belong to the frames just destroyed: forget them.
  remote_chain_.store(nullptr, std::memory_order_relaxed);
  current_loop = previous;
}

EventLoop* EventLoop::current() { return current_loop; }

void EventLoop::spawn(Task<void> task) {
  auto handle = task.release();
  detail::PromiseBase& promise = handle.promise();
  promise.detached_end = [](void* loop, detail::PromiseBase* ended) {
    // Nobody awaits a spawned task: an exception it lets escape would leave its work (an
    // accept thread, a control loop) undone in a process that looks alive. Tasks that may
    // fail alone (a connection) catch their own.
    if (ended->exception) end_process_fatally(fault_thread_name(), reason_of(ended->exception));
    static_cast<EventLoop*>(loop)->unlink_task(ended);
  };
  promise.detached_context = this;
  promise.frame = handle;
  tasks_.push_front(promise);
  ready_.push_back(handle);
}

void EventLoop::unlink_task(detail::PromiseBase* task) { tasks_.remove(*task); }

void EventLoop::on_tick(std::function<void(Instant)> hook) { tick_hooks_.push_back(std::move(hook)); }

Result<void> EventLoop::watch(IoWatch& w, int fd) {
  w.fd = fd;
  w.writes_watched = false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &w;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return std::unexpected(Error::last());
  return {};
}

bool EventLoop::watch_writes(IoWatch& w) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &w;
  // Re-arming reports the descriptor at once if it became writable meanwhile.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, w.fd, &event) != 0) return false;
  w.writes_watched = true;
  return true;
}

void EventLoop::post(RemoteResume& r) noexcept {
  RemoteResume* head = remote_chain_.load(std::memory_order_relaxed);
  do {
    r.next = head;
  } while (!remote_chain_.compare_exchange_weak(head, &r, std::memory_order_seq_cst, std::memory_order_relaxed));
  wake_if_sleeping();
}

void EventLoop::wake_if_sleeping() noexcept {
  // Pairs with the store of sleeping_ in run(): either the loop sees the post before it
  // sleeps, or we see it sleeping and wake it. Only the first poster of a batch writes.
  if (sleeping_.load(std::memory_order_seq_cst) && sleeping_.exchange(false, std::memory_order_seq_cst)) wake();
}

void EventLoop::wake() noexcept { notify_eventfd(wake_.get()); }

void EventLoop::stop() {
  stop_requested_.store(true, std::memory_order_release);
  wake();
}

void EventLoop::drain_remote() noexcept {
  if (remote_chain_.load(std::memory_order_relaxed) == nullptr) return;
  // Acquire: the poster's writes into the frames (a job's result) are seen before resuming.
  RemoteResume* node = remote_chain_.exchange(nullptr, std::memory_order_acquire);
  RemoteResume* oldest_first = nullptr;
  while (node) {
    RemoteResume* next = node->next;
    node->next = oldest_first;
    oldest_first = node;
    node = next;
  }
  while (oldest_first) {
    // The node goes with its frame, or is posted again, once resumed: step on first.
    RemoteResume& current = *oldest_first;
    oldest_first = current.next;
    assert(current.handle && "a resumption was posted without its handle");
    current.handle.resume();
  }
}

void EventLoop::dispatch(const epoll_event& event) {
  auto* w = static_cast<IoWatch*>(event.data.ptr);
  // Every write to an edge-triggered eventfd is a new edge, read or not: the count is left
  // to grow (it would take 2^64 wake-ups to fill), which saves a read per wake-up.
  if (w == &wake_watch_) return;
  uint32_t e = event.events;
  if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->readable = true;
  if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->hung_up = true;
  if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) w->writable = true;
  // Take both handles before resuming: the reader may end and free the watch.
  std::coroutine_handle<> reader = w->readable ? w->reader : std::coroutine_handle<>{};
  std::coroutine_handle<> writer = w->writable ? w->writer : std::coroutine_handle<>{};
  if (reader) {
    reader.resume();
  } else if (w->readable && w->on_readable) {
    w->on_readable(w->owner);  // may free the watch
    return;
  }
  if (writer && writer != reader) writer.resume();
}

int EventLoop::wait_timeout_ms(Instant real_now) const {
  if (!ready_.empty() || stopping()) return 0;
  Instant next = std::min(next_tick_, timers_due_from_);
  if (pool_ && pool_->has_backlog()) next = std::min(next, real_now + BlockingPool::stall_limit);
  if (next <= real_now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - real_now).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

void EventLoop::run() {
  EventLoop* previous = current_loop;
  current_loop = this;
  epoll_event events[max_events];
  // One clock read per turn, after its work: the next wait is measured from it, so a wait
  // can overrun by no more than the ready tasks that ran in between.
  Instant real_now = Clock::now();
  while (!stopping()) {
    while (!ready_.empty()) {
      ready_batch_.swap(ready_);
      for (auto h : ready_batch_) h.resume();
      ready_batch_.clear();
      if (stopping()) break;
    }
    if (stopping()) break;
    if (pool_) pool_->hand_over(real_now);
    int timeout = wait_timeout_ms(real_now);
    if (timeout != 0) {
      sleeping_.store(true, std::memory_order_seq_cst);
      if (remote_chain_.load(std::memory_order_seq_cst) != nullptr) timeout = 0;
    }
    int n = sys::epoll_wait(epoll_.get(), events, max_events, timeout);
    sleeping_.store(false, std::memory_order_relaxed);
    if (fault_injection::any_armed() && fault_injection::fire("readiness wait on " + current_thread_name())) {
      n = -1;
      errno = EBADF;
    }
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) dispatch(events[i]);
    drain_remote();
    real_now = Clock::now();
    if (real_now >= next_tick_) {
      cached_now_ = real_now;
      next_tick_ = real_now + tick_interval;
      for (auto& hook : tick_hooks_) hook(real_now);
    }
    if (real_now >= timers_due_from_) {
      // After a stall (a stopped process, a paused machine, a handler that blocked) the
      // wait may have reported nothing, or the readiness came while events were handled:
      // what arrived before these deadlines is taken first, so it is not cut by them.
      if (!dispatch_ready_now(events)) break;
      expire_timers(real_now);
    }
  }
  current_loop = previous;
}

bool EventLoop::dispatch_ready_now(epoll_event (&events)[max_events]) {
  // 100 rounds of 256 cover a worker's 25,600 connections; a flood past that cannot hold
  // the timers off for ever.
  for (int round = 0; round < max_ready_rounds; ++round) {
    int n = sys::epoll_wait(epoll_.get(), events, max_events, 0);
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < n; ++i) dispatch(events[i]);
    if (n < max_events) break;
  }
  drain_remote();
  return true;
}

void EventLoop::expire_timers(Instant now) {
  // Thousands of deadlines that fall together (a flood's heads all time out at once) are
  // worked off a batch a turn, with the readiness of other connections served in between.
  size_t budget = max_expiries_per_turn;
  // Index loops: expiring may add or remove queues.
  for (size_t i = 0; i < timer_queues_.size(); ++i) timer_queues_[i]->expire(now, budget);
  // Timers armed meanwhile are in their queues, so the minimum over the heads covers them.
  Instant earliest = Instant::max();
  for (size_t i = 0; i < timer_queues_.size(); ++i) {
    if (const Timer* first = timer_queues_[i]->timers_.front()) earliest = std::min(earliest, first->deadline_);
  }
  timers_due_from_ = earliest;
}

TimerQueue& EventLoop::queue_for(Duration d) {
  for (auto& q : owned_queues_) {
    if (q->duration() == d) return *q;
  }
  owned_queues_.push_back(std::make_unique<TimerQueue>(*this, d));
  return *owned_queues_.back();
}

Task<void> EventLoop::sleep(Duration d) {
  Timer timer;
  queue_for(d).arm(timer);
  // Only sleeps use these queues, so a deadline on the real clock keeps each one sorted.
  timer.deadline_ = Clock::now() + d;
  struct Awaiter {
    Timer& timer;
    bool await_ready() const noexcept { return timer.expired(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { timer.waiter_ = h; }
    void await_resume() noexcept { timer.waiter_ = {}; }
  };
  co_await Awaiter{timer};
}

}  // namespace postern::runtime
