#include "runtime/blocking_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>

#include "runtime/event_loop.h"

namespace postern::runtime {

namespace {
// Threads sleep on a futex word rather than a condition variable: a condition variable
// re-takes its mutex as contended after every wake-up, costing a futex call per unlock.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

std::thread start_system_thread(std::function<void()> body) { return std::thread(std::move(body)); }
}  // namespace

BlockingPool::BlockingPool(EventLoop& loop, unsigned cap)
    : loop_(loop),
      cap_(cap == 0 ? 1 : cap),
      max_cpu_bound_awake_(2 * std::max(1u, std::thread::hardware_concurrency())),
      start_(start_system_thread) {
  threads_.reserve(cap_);
}

BlockingPool::~BlockingPool() { shutdown(); }

size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::start_threads_with(ThreadStarter starter) {
  std::lock_guard lock(mutex_);
  start_ = std::move(starter);
}

bool BlockingPool::has_backlog() const {
  return low_.handed_over != low_.taken.load(std::memory_order_relaxed) ||
         normal_.handed_over != normal_.taken.load(std::memory_order_relaxed);
}

void BlockingPool::flush_lanes(Instant now) noexcept {
  Lane* wake_for_low = flush(low_, now);
  Lane* wake_for_normal = flush(normal_, now);
  if (wake_for_low) futex_wake(wake_for_low->wake_word, 1);
  if (wake_for_normal) futex_wake(wake_for_normal->wake_word, 1);
}

bool BlockingPool::start_thread(Lane& lane, Instant now) noexcept {
  if (threads_.size() >= cap_ || now < next_start_) return false;
  try {
    // The thread waits for mutex_, held here, so it sees its lane's count already raised.
    threads_.push_back(start_([this, &lane] { thread_main(lane); }));
  } catch (...) {
    // Out of threads or memory: carry on with what there is, and try again later.
    next_start_ = now + stall_limit;
    return false;
  }
  ++lane.threads;
  assert(threads_.size() <= cap_);
  return true;
}

BlockingPool::Lane* BlockingPool::flush(Lane& lane, Instant now) noexcept {
  if (settled(lane)) return nullptr;
  Lane* wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      lane.submitted = {};
      lane.submitted_count = 0;
      return nullptr;
    }
    lane.queue.append(lane.submitted);
    lane.handed_over += std::exchange(lane.submitted_count, 0);
    const uint64_t taken = lane.taken.load(std::memory_order_relaxed);
    assert(taken <= lane.handed_over && "a job was taken that was never handed over");
    assert(lane.notified <= lane.idle && lane.idle <= lane.threads);
    if (taken != lane.taken_at_last_progress) {
      lane.taken_at_last_progress = taken;
      lane.last_progress = now;
    }
    const size_t busy = lane.threads - lane.idle;
    const size_t sleeping = lane.idle - lane.notified;
    const size_t awake = busy + lane.notified;
    // Reads from the page cache take microseconds and need a CPU: a long backlog gets
    // another thread only while few are awake for the CPUs there are (more just take
    // turns). Beyond that a thread joins only when queued jobs stop moving (a slow disk).
    const size_t backlog = lane.handed_over - taken;
    const bool stalled = now - lane.last_progress >= stall_limit;
    const bool cpu_bound_help = backlog > backlog_per_thread * awake && awake < max_cpu_bound_awake_;
    if (backlog > 0 && (awake == 0 || cpu_bound_help || stalled)) {
      lane.last_progress = now;
      Lane& neighbour = other(lane);
      if (sleeping > 0) {
        ++lane.notified;
        lane.wake_word.fetch_add(1, std::memory_order_relaxed);
        wake = &lane;
      } else if (!start_thread(lane, now)) {
        // No thread of its own to add (the cap is spent, or the system has none to give):
        // the other lane's threads take these jobs too, a sleeping one woken for them, or
        // they could wait for ever.
        lane.needs_help = true;
        if (neighbour.idle > neighbour.notified) {
          ++neighbour.notified;
          neighbour.wake_word.fetch_add(1, std::memory_order_relaxed);
          wake = &neighbour;
        }
      }
    }
  }
  return wake;
}

BlockingPool::Lane* BlockingPool::lane_with_work(Lane& own) {
  if (!own.queue.empty()) return &own;
  Lane& neighbour = other(own);
  if (neighbour.needs_help && !neighbour.queue.empty()) return &neighbour;
  return nullptr;
}

void BlockingPool::thread_main(Lane& lane) {
  pthread_setname_np(pthread_self(), "blocking-worker");
  // At the lowest priority a thread takes only the CPU time that ordinary threads leave.
  if (lane.priority == Priority::low) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  std::unique_lock lock(mutex_);
  for (;;) {
    Lane* from = nullptr;
    while ((from = lane_with_work(lane)) == nullptr && !stopping_) {
      ++lane.idle;
      const uint32_t seen = lane.wake_word.load(std::memory_order_relaxed);
      lock.unlock();
      futex_wait(lane.wake_word, seen);  // returns at once if woken since the lock was let go
      lock.lock();
      assert(lane.idle > 0 && "idle count released below zero");
      --lane.idle;
      if (lane.notified > 0) --lane.notified;
    }
    if (stopping_) return;
    Job& job = from->queue.pop();
    from->taken.store(from->taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (from->queue.empty()) from->needs_help = false;
    lock.unlock();
    job.fn(job.context);
    // Posted before the next job is taken, so a slow one cannot hold this answer back. Idle
    // is counted only after the post: counted before it, the loop would pay a futex wake
    // for a thread that is about to look for work anyway. The job is gone once posted.
    loop_.post(job.done);
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Lane* lane : {&low_, &normal_}) {
      lane->queue = {};
      lane->submitted = {};
      lane->submitted_count = 0;
      lane->wake_word.fetch_add(1, std::memory_order_relaxed);
    }
    threads.swap(threads_);
  }
  futex_wake(low_.wake_word, INT_MAX);
  futex_wake(normal_.wake_word, INT_MAX);
  for (auto& t : threads) t.join();
  // The dropped jobs are no backlog: the loop need not come back for them.
  for (Lane* lane : {&low_, &normal_}) lane->handed_over = lane->taken.load(std::memory_order_relaxed);
}

}  // namespace postern::runtime
