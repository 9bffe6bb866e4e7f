#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/timer.h"

namespace postern::runtime {

/// How a blocking job competes for a CPU. Short jobs go to threads at the lowest priority,
/// which take a CPU only where no ordinary thread wants it; jobs that fill large buffers go
/// to threads at the loop's own priority, so a stream is not starved by other work.
enum class Priority { low, normal };

/// Threads named `blocking-worker` that run blocking calls for one loop. Threads are
/// made on demand, at most `cap` at a time over both priorities; the awaiting coroutine
/// is resumed on its own loop, with completions batched per wake-up of that loop.
class BlockingPool {
 public:
  BlockingPool(EventLoop& loop, unsigned cap);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// co_await pool.run(f) runs f() on a pool thread and yields its result.
  template <typename F>
  auto run(F f, Priority priority = Priority::low) {
    using R = std::invoke_result_t<F&>;
    struct Awaiter {
      BlockingPool& pool;
      F fn;
      Priority priority;
      std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
      Job job{};
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) {
        job = Job{&Awaiter::call, this, {h, nullptr}};
        pool.submit(priority, job);
      }
      R await_resume() {
        if constexpr (!std::is_void_v<R>) return std::move(*result);
      }
      static void call(void* self) {
        auto* a = static_cast<Awaiter*>(self);
        if constexpr (std::is_void_v<R>) {
          a->fn();
        } else {
          a->result.emplace(a->fn());
        }
      }
    };
    return Awaiter{*this, std::move(f), priority};
  }

  size_t thread_count();
  /// Hands the jobs submitted during this loop turn to the threads: one lock and at most
  /// one wake-up per turn instead of one per job. Called by the loop before it sleeps.
  void flush(Instant now) {
    // Most turns hand over nothing: decided here, without a call.
    if (!settled(low_) || !settled(normal_)) flush_lanes(now);
  }
  /// Jobs handed over are still waiting for a thread: the loop then looks again within
  /// stall_limit, so a slow job cannot hold up those behind it for long.
  bool has_backlog() const;
  static constexpr Duration stall_limit = std::chrono::milliseconds(5);
  /// Finishes running jobs, drops queued ones and joins every thread.
  void shutdown();

 private:
  /// Lives in the awaiter, in the waiting frame; its completion goes back to the loop as
  /// `done`, without a lock.
  struct Job {
    void (*fn)(void*);
    void* context;
    RemoteResume done;
  };
  /// The jobs and threads of one priority.
  struct Lane {
    Priority priority;
    std::vector<Job*> submitted;          // loop thread only
    uint64_t handed_over = 0;             // loop thread only: jobs ever given to the threads
    uint64_t taken_at_last_progress = 0;  // loop thread only
    Instant last_progress{};              // loop thread only
    std::atomic<uint32_t> wake_word{0};   // bumped under mutex_ for every wake-up sent
    std::vector<Job*> jobs;               // queued from next_job on; emptied when all are taken
    size_t next_job = 0;
    // Jobs queued and not taken, written under mutex_: a thread that has just finished a
    // job reads it without the lock, to post its completions at once when nothing is left.
    std::atomic<size_t> queued{0};
    std::atomic<uint64_t> taken{0};  // jobs ever taken by a thread; written under mutex_
    unsigned threads = 0;
    unsigned idle = 0;        // threads waiting for work
    unsigned notified = 0;    // wake-ups sent that no idle thread has taken yet
    bool needs_help = false;  // threads of the other lane take these jobs too, until none is left
  };
  void submit(Priority priority, Job& job) { lane(priority).submitted.push_back(&job); }
  Lane& lane(Priority priority) { return priority == Priority::low ? low_ : normal_; }
  Lane& other(const Lane& lane) { return &lane == &low_ ? normal_ : low_; }
  /// The lane whose word must be woken, or nullptr.
  Lane* flush(Lane& lane, Instant now);
  void flush_lanes(Instant now);
  /// Nothing submitted this turn and every job handed over taken.
  static bool settled(const Lane& lane) {
    return lane.submitted.empty() && lane.handed_over == lane.taken.load(std::memory_order_relaxed);
  }
  /// Under mutex_: the lane a thread of `own` should take a job from, or nullptr.
  Lane* lane_with_work(Lane& own);
  void thread_main(Lane& lane);

  EventLoop& loop_;
  unsigned cap_;
  unsigned max_cpu_bound_awake_;
  static constexpr size_t backlog_per_thread = 8;
  std::mutex mutex_;
  Lane low_{Priority::low};
  Lane normal_{Priority::normal};
  std::vector<std::thread> threads_;  // guarded by mutex_
  bool stopping_ = false;
};

}  // namespace postern::runtime
