#include "runtime/blocking_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
}  // namespace

BlockingPool::BlockingPool(EventLoop& loop, unsigned cap)
    : loop_(loop),
      cap_(cap == 0 ? 1 : cap),
      max_cpu_bound_awake_(2 * std::max(1u, std::thread::hardware_concurrency())) {}

BlockingPool::~BlockingPool() { shutdown(); }

size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool BlockingPool::has_backlog() const {
  return low_.handed_over != low_.taken.load(std::memory_order_relaxed) ||
         normal_.handed_over != normal_.taken.load(std::memory_order_relaxed);
}

void BlockingPool::flush_lanes(Instant now) {
  Lane* wake_for_low = flush(low_, now);
  Lane* wake_for_normal = flush(normal_, now);
  if (wake_for_low) futex_wake(wake_for_low->wake_word, 1);
  if (wake_for_normal) futex_wake(wake_for_normal->wake_word, 1);
}

BlockingPool::Lane* BlockingPool::flush(Lane& lane, Instant now) {
  if (settled(lane)) return nullptr;
  Lane* wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      lane.submitted.clear();
      return nullptr;
    }
    lane.jobs.insert(lane.jobs.end(), lane.submitted.begin(), lane.submitted.end());
    lane.queued.store(lane.jobs.size() - lane.next_job, std::memory_order_relaxed);
    lane.handed_over += lane.submitted.size();
    const uint64_t taken = lane.taken.load(std::memory_order_relaxed);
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
      } else if (threads_.size() < cap_) {
        ++lane.threads;
        threads_.emplace_back([this, &lane] { thread_main(lane); });
      } else if (neighbour.idle > neighbour.notified) {
        // The cap is spent, partly on the other lane, whose threads sleep: borrow one, or
        // these jobs could wait for ever.
        lane.needs_help = true;
        ++neighbour.notified;
        neighbour.wake_word.fetch_add(1, std::memory_order_relaxed);
        wake = &neighbour;
      }
    }
  }
  lane.submitted.clear();
  return wake;
}

BlockingPool::Lane* BlockingPool::lane_with_work(Lane& own) {
  if (own.next_job < own.jobs.size()) return &own;
  Lane& neighbour = other(own);
  if (neighbour.needs_help && neighbour.next_job < neighbour.jobs.size()) return &neighbour;
  return nullptr;
}

void BlockingPool::thread_main(Lane& lane) {
  pthread_setname_np(pthread_self(), "blocking-worker");
  // At the lowest priority a thread takes only the CPU time that ordinary threads leave.
  if (lane.priority == Priority::low) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  // Completions go back in one post per batch: each post to a sleeping loop wakes it.
  // They are linked newest first through the jobs themselves.
  constexpr size_t max_unposted = 32;
  RemoteResume* newest = nullptr;
  RemoteResume* oldest = nullptr;
  size_t unposted = 0;
  auto post_done = [&] {
    loop_.post(*newest, *oldest);
    newest = oldest = nullptr;
    unposted = 0;
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    Lane* from = nullptr;
    while ((from = lane_with_work(lane)) == nullptr && !stopping_) {
      if (newest) {
        // Idle is counted only after the post: counted before it, the loop would pay a
        // futex wake for a thread that is about to look for work anyway.
        lock.unlock();
        post_done();
        lock.lock();
        continue;
      }
      ++lane.idle;
      const uint32_t seen = lane.wake_word.load(std::memory_order_relaxed);
      lock.unlock();
      futex_wait(lane.wake_word, seen);  // returns at once if woken since the lock was let go
      lock.lock();
      --lane.idle;
      if (lane.notified > 0) --lane.notified;
    }
    if (stopping_) return;
    Job& job = *from->jobs[from->next_job++];
    from->taken.store(from->taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    from->queued.store(from->jobs.size() - from->next_job, std::memory_order_relaxed);
    if (from->next_job == from->jobs.size()) {
      from->jobs.clear();
      from->next_job = 0;
      from->needs_help = false;
    }
    lock.unlock();
    job.fn(job.context);
    job.done.next = newest;
    newest = &job.done;
    if (!oldest) oldest = newest;
    // Nothing queued (as far as a look without the lock tells): post now, which saves
    // taking the lock once more before the post. Borrowed work shows up under the lock.
    if (++unposted >= max_unposted || lane.queued.load(std::memory_order_relaxed) == 0) post_done();
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Lane* lane : {&low_, &normal_}) {
      lane->jobs.clear();
      lane->next_job = 0;
      lane->queued.store(0, std::memory_order_relaxed);
      lane->submitted.clear();
      lane->wake_word.fetch_add(1, std::memory_order_relaxed);
    }
    threads.swap(threads_);
  }
  futex_wake(low_.wake_word, INT_MAX);
  futex_wake(normal_.wake_word, INT_MAX);
  for (auto& t : threads) t.join();
}

}  // namespace postern::runtime
