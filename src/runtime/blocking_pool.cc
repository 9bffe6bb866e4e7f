#include "runtime/blocking_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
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
    : loop_(loop), cap_(cap == 0 ? 1 : cap), max_cpu_bound_awake_(2 * std::max(1u, std::thread::hardware_concurrency())) {}

BlockingPool::~BlockingPool() { shutdown(); }

size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::submit(Job job) { submitted_.push_back(job); }

bool BlockingPool::has_backlog() const { return handed_over_ != taken_.load(std::memory_order_relaxed); }

void BlockingPool::flush(Instant now) {
  if (submitted_.empty() && !has_backlog()) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      submitted_.clear();
      return;
    }
    jobs_.insert(jobs_.end(), submitted_.begin(), submitted_.end());
    handed_over_ += submitted_.size();
    const uint64_t taken = taken_.load(std::memory_order_relaxed);
    if (taken != taken_at_last_progress_) {
      taken_at_last_progress_ = taken;
      last_progress_ = now;
    }
    const size_t busy = threads_.size() - idle_;
    const size_t sleeping = idle_ - notified_;
    const size_t awake = busy + notified_;
    // Reads from the page cache take microseconds and need a CPU: a long backlog gets
    // another thread only while few are awake for the CPUs there are (more just take
    // turns). Beyond that a thread joins only when queued jobs stop moving (a slow disk).
    const size_t backlog = handed_over_ - taken;
    const bool stalled = now - last_progress_ >= stall_limit;
    const bool cpu_bound_help = backlog > backlog_per_thread * awake && awake < max_cpu_bound_awake_;
    if (backlog > 0 && (awake == 0 || cpu_bound_help || stalled)) {
      last_progress_ = now;
      if (sleeping > 0) {
        ++notified_;
        wake_word_.fetch_add(1, std::memory_order_relaxed);
        wake = true;
      } else if (threads_.size() < cap_) {
        threads_.emplace_back([this] { thread_main(); });
      }
    }
  }
  submitted_.clear();
  if (wake) futex_wake(wake_word_, 1);
}

void BlockingPool::thread_main() {
  pthread_setname_np(pthread_self(), "blocking-worker");
  // Not held to its loop thread's CPU (the thread inherits a pinned loop's mask): it runs
  // wherever a CPU is free. At the lowest priority it never preempts a loop thread, so a
  // batch of jobs costs two switches, not two per job.
  cpu_set_t allowed;
  if (sched_getaffinity(getpid(), sizeof allowed, &allowed) == 0) sched_setaffinity(0, sizeof allowed, &allowed);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  // Completions go back in one post per batch: each post to a sleeping loop wakes it.
  constexpr size_t max_unposted = 32;
  std::vector<std::coroutine_handle<>> done;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!done.empty() && (next_job_ == jobs_.size() || done.size() >= max_unposted)) {
      lock.unlock();
      loop_.post(done);
      done.clear();
      lock.lock();
      continue;
    }
    while (next_job_ == jobs_.size() && !stopping_) {
      ++idle_;
      const uint32_t seen = wake_word_.load(std::memory_order_relaxed);
      lock.unlock();
      futex_wait(wake_word_, seen);  // returns at once if woken since the lock was let go
      lock.lock();
      --idle_;
      if (notified_ > 0) --notified_;
    }
    if (stopping_) return;
    Job job = jobs_[next_job_++];
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (next_job_ == jobs_.size()) {
      jobs_.clear();
      next_job_ = 0;
    }
    lock.unlock();
    job.fn(job.context);
    done.push_back(job.waiter);
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    next_job_ = 0;
    submitted_.clear();
    threads.swap(threads_);
    wake_word_.fetch_add(1, std::memory_order_relaxed);
  }
  futex_wake(wake_word_, INT_MAX);
  for (auto& t : threads) t.join();
}

}  // namespace postern::runtime
