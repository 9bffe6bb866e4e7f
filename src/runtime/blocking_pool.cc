#include "runtime/blocking_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "runtime/cpu_pinning.h"
#include "runtime/event_loop.h"

namespace postern::runtime {

namespace {
// Threads sleep on futex words rather than a condition variable: a condition variable
// re-takes its mutex as contended after every wake-up, costing a futex call per unlock.
// False when the wait ran out of time.
bool futex_wait(std::atomic<uint32_t>& word, uint32_t seen, Duration limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const timespec timeout{.tv_sec = seconds.count(),
                         .tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - seconds).count()};
  const long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
  return r == 0 || errno != ETIMEDOUT;
}

void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

std::thread start_system_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

BlockingPool::BlockingPool(EventLoop& loop, unsigned cap)
    : loop_(loop), cap_(cap == 0 ? 1 : cap), start_(start_system_thread) {
  threads_.reserve(cap_);
  left_.reserve(cap_);
  loop_.on_tick([this](Instant) { join_left(); });
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::follow_loop_cpu() noexcept {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) {
    if (max_cpu_bound_awake_ == 0) max_cpu_bound_awake_ = 2 * allowed_cpu_count().value_or(1);  // left where they start
    return;
  }
  const std::optional<int> move_to = threads_cpu_.observe(cpu);
  if (!move_to) return;
  max_cpu_bound_awake_ = 2;
  // A thread that has left may be gone before it is joined, and the handle of a gone thread
  // names the calling one to the system: only threads still running are moved. Under the lock
  // none of those can leave.
  std::lock_guard lock(mutex_);
  for (std::thread& t : threads_) {
    if (std::find(left_.begin(), left_.end(), t.get_id()) == left_.end()) {
      keep_thread_to_cpu(t.native_handle(), *move_to);
    }
  }
}

void BlockingPool::start_threads_with(ThreadStarter starter) {
  std::lock_guard lock(mutex_);
  start_ = std::move(starter);
}

#ifdef POSTERN_TEST_SEAMS
void BlockingPool::use_timing(Timing timing) {
  std::lock_guard lock(mutex_);
  timing_ = timing;
}
#endif

bool BlockingPool::start_thread(Instant now) noexcept {
  if (threads_.size() >= cap_ || now < next_start_) return false;
  try {
    // The thread waits for mutex_, held here, so it sees the counts as they are after this.
    threads_.push_back(start_([this] { thread_main(); }));
    if (const auto cpu = threads_cpu_.current()) keep_thread_to_cpu(threads_.back().native_handle(), *cpu);
  } catch (...) {
    // Out of threads or memory: carry on with what there is, and try again later, less often
    // the longer the system refuses.
    next_start_ = now + start_pause_;
    start_pause_ = std::min<Duration>(2 * start_pause_, max_start_pause);
    return false;
  }
  start_pause_ = stall_limit;
  assert(threads_.size() <= cap_);
  return true;
}

bool wants_thread(const PoolCounts& counts) {
  // Reads from the page cache take microseconds and need a CPU: a long backlog gets another
  // thread only while few are awake for the CPUs the loop runs on (more just take turns).
  // Beyond that a thread joins only when queued jobs stop moving (a slow disk).
  constexpr size_t backlog_per_thread = 8;
  const bool cpu_bound_help =
      counts.backlog > backlog_per_thread * counts.awake && counts.awake < counts.cpu_bound_limit;
  return counts.backlog > 0 && (counts.awake == 0 || cpu_bound_help || counts.stalled);
}

PoolCounts BlockingPool::counts(Instant now) const {
  // A thread taken off the idle list is awake from then on, whether it runs yet or not.
  const size_t running = threads_.size() - left_.size();
  return {.backlog = static_cast<size_t>(handed_over_ - taken_.load(std::memory_order_relaxed)),
          .awake = running - idle_.size(),
          .cpu_bound_limit = max_cpu_bound_awake_,
          .stalled = now - last_progress_ >= stall_limit};
}

void BlockingPool::hand_over_jobs(Instant now) noexcept {
  follow_loop_cpu();
  IdleThread* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      submitted_ = {};
      submitted_count_ = 0;
      return;
    }
    queue_.append(submitted_);
    handed_over_ += std::exchange(submitted_count_, 0);
    const uint64_t taken = taken_.load(std::memory_order_relaxed);
    assert(taken <= handed_over_ && "a job was taken that was never handed over");
    assert(idle_.size() <= threads_.size() - left_.size());
    if (taken != taken_at_last_progress_) {
      taken_at_last_progress_ = taken;
      last_progress_ = now;
    }
    if (wants_thread(counts(now))) {
      last_progress_ = now;
      if (IdleThread* idle = idle_.front()) {
        idle_.remove(*idle);
        idle->woken.store(1, std::memory_order_relaxed);
        woken = idle;
      } else {
        start_thread(now);
      }
    }
    if (threads_.size() > left_.size() || queue_.empty()) {
      stranded_since_.reset();
    } else if (!stranded_since_) {
      stranded_since_ = now;
    } else if (now - *stranded_since_ >= timing_.stranded) {
      answer_stranded();
    }
  }
  // Off the list, the thread cannot leave before a whole idle limit in a later wait, and its
  // stack stays until this thread joins it: at worst this wakes a later wait, which waits again.
  if (woken) futex_wake(woken->woken, 1);
}

void BlockingPool::answer_stranded() noexcept {
  while (!queue_.empty()) {
    Job& job = queue_.pop();
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    loop_.post(job.done);  // resumed after this turn's wait, its result empty
  }
  stranded_since_.reset();
}

void BlockingPool::join_left() {
  std::vector<std::thread> leaving;
  {
    std::lock_guard lock(mutex_);
    if (left_.empty()) return;
    for (std::thread::id id : left_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      leaving.push_back(std::move(*it));
      *it = std::move(threads_.back());
      threads_.pop_back();
    }
    left_.clear();
  }
  for (auto& t : leaving) t.join();  // each has given up the lock for good and is ending
}

void BlockingPool::thread_main() {
  pthread_setname_np(pthread_self(), "blocking-worker");
  IdleThread self;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      self.woken.store(0, std::memory_order_relaxed);
      idle_.push_front(self);
      bool timed_out = false;
      do {
        const Duration idle_limit = timing_.idle;
        lock.unlock();
        timed_out = !futex_wait(self.woken, 0, idle_limit);  // at once if woken since the unlock
        lock.lock();
        // Still listed and not timed out: a late wake-up meant for an earlier wait.
      } while (self.linked() && !timed_out && queue_.empty() && !stopping_);
      if (!self.linked()) continue;  // taken off the list for a job, or for the stop
      idle_.remove(self);
      // Idle for the whole limit, and not the last one: the thread goes back to the system.
      const bool last = threads_.size() - left_.size() <= 1;
      if (timed_out && queue_.empty() && !stopping_ && !last) {
        left_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (stopping_) return;
    Job& job = queue_.pop();
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
    queue_ = {};
    submitted_ = {};
    submitted_count_ = 0;
    // Woken under the lock: a listed thread cannot end before its wake-up reaches it.
    while (IdleThread* idle = idle_.front()) {
      idle_.remove(*idle);
      idle->woken.store(1, std::memory_order_relaxed);
      futex_wake(idle->woken, 1);
    }
    threads.swap(threads_);
    left_.clear();
  }
  for (auto& t : threads) t.join();
  // The dropped jobs are no backlog: the loop need not come back for them.
  handed_over_ = taken_.load(std::memory_order_relaxed);
}

}  // namespace postern::runtime
