#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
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
/// is resumed on its own loop through `EventLoop::post`, each job as soon as it is done.
///
/// The rules, one lane (priority) at a time:
/// - A lane's jobs go to its own threads. A thread is added when the lane's backlog has no
///   thread awake, when the backlog is long (more than 8 per awake thread) while fewer than two
///   per CPU are awake, or when no job of the lane has been taken for `stall_limit` (a slow
///   disk). An idle thread is woken before a new one is made.
/// - At most `cap` threads over both lanes. When a lane needs a thread and cannot add one,
///   the other lane's threads take its jobs too (`needs_help`, until its queue is empty), a
///   sleeping one woken for them.
/// - A thread that cannot be started (EAGAIN under RLIMIT_NPROC or a pids limit) is not an
///   error: the jobs stay queued for the threads there are (and borrowed ones), and another
///   start is tried no sooner than `stall_limit` later, on a later flush.
/// - shutdown() lets running jobs finish, drops queued ones (their frames are destroyed by
///   their owner) and joins every thread; later submissions are dropped.
///
/// Who touches what (L = loop thread, T = pool threads, M = under mutex_):
/// | field                         | written by      | read by      | meaning                                  |
/// |-------------------------------|-----------------|--------------|------------------------------------------|
/// | Lane::submitted, ..._count    | L               | L            | jobs of this turn, not yet handed over   |
/// | Lane::handed_over             | L               | L            | jobs ever handed to the threads          |
/// | Lane::last_progress, ..._at   | L               | L            | when `taken` last moved (stall clock)    |
/// | Lane::queue                   | L (M), T (M)    | T (M)        | handed over, not yet taken               |
/// | Lane::taken                   | T (M)           | L (no lock)  | jobs ever taken; a stale read only       |
/// |                               |                 |              | delays a decision to the next turn       |
/// | Lane::threads                 | L (M)           | L (M)        | threads started for the lane             |
/// | Lane::idle                    | T (M)           | L, T (M)     | threads of the lane waiting for work     |
/// | Lane::notified                | L (M), T (M)    | L (M)        | wake-ups sent, not yet taken; <= idle    |
/// | Lane::needs_help              | L (M), T (M)    | T (M)        | the other lane's threads take these too  |
/// | Lane::wake_word               | L (M)           | T (futex)    | bumped for every wake-up sent            |
/// | threads_, stopping_           | L (M)           | L, T (M)     | every thread started; no more work       |
/// | next_start_                   | L               | L            | no thread start is tried before it       |
class BlockingPool {
 public:
  /// Starts a thread that runs `body`; throws as std::thread does when none can be made.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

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
      void await_suspend(std::coroutine_handle<> h) noexcept {
        job.fn = &Awaiter::call;
        job.context = this;
        job.done.handle = h;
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
  /// Hands the jobs submitted during this loop turn to the threads: per lane one lock and at
  /// most one wake-up per turn instead of one per job. Called by the loop before it sleeps.
  void flush(Instant now) noexcept {
    // Most turns hand over nothing: decided here, without a call.
    if (!settled(low_) || !settled(normal_)) flush_lanes(now);
  }
  /// Jobs handed over are still waiting for a thread: the loop then looks again within
  /// stall_limit, so a slow job cannot hold up those behind it for long.
  bool has_backlog() const;
  static constexpr Duration stall_limit = std::chrono::milliseconds(5);
  /// Finishes running jobs, drops queued ones and joins every thread.
  void shutdown();
  /// Replaces how threads are started (tests make it fail); call before the first job.
  void start_threads_with(ThreadStarter starter);

 private:
  /// Lives in the awaiter, in the waiting frame; its completion goes back to the loop as
  /// `done`, without a lock.
  struct Job {
    void (*fn)(void*) = nullptr;
    void* context = nullptr;
    Job* next = nullptr;  // in a lane's `submitted` or `queue`
    RemoteResume done;
  };
  /// First in, first out, linked through the jobs: handing over a turn's jobs is a splice,
  /// which neither allocates nor throws.
  struct JobQueue {
    Job* head = nullptr;
    Job* tail = nullptr;
    bool empty() const { return head == nullptr; }
    void push(Job& job) {
      job.next = nullptr;
      (tail ? tail->next : head) = &job;
      tail = &job;
    }
    void append(JobQueue& other) {
      if (other.empty()) return;
      (tail ? tail->next : head) = other.head;
      tail = other.tail;
      other = {};
    }
    Job& pop() {
      Job& job = *head;
      head = job.next;
      if (!head) tail = nullptr;
      return job;
    }
  };
  /// The jobs and threads of one priority; the table above says who may touch what.
  struct Lane {
    Priority priority;
    JobQueue submitted;
    size_t submitted_count = 0;
    uint64_t handed_over = 0;
    uint64_t taken_at_last_progress = 0;
    Instant last_progress{};
    std::atomic<uint32_t> wake_word{0};
    JobQueue queue;
    std::atomic<uint64_t> taken{0};
    unsigned threads = 0;
    unsigned idle = 0;
    unsigned notified = 0;
    bool needs_help = false;
  };
  void submit(Priority priority, Job& job) noexcept {
    Lane& l = lane(priority);
    l.submitted.push(job);
    ++l.submitted_count;
  }
  Lane& lane(Priority priority) { return priority == Priority::low ? low_ : normal_; }
  Lane& other(const Lane& lane) { return &lane == &low_ ? normal_ : low_; }
  /// The lane whose word must be woken, or nullptr.
  Lane* flush(Lane& lane, Instant now) noexcept;
  void flush_lanes(Instant now) noexcept;
  /// Under mutex_: starts a thread for `lane`; false, with nothing changed, when none starts.
  bool start_thread(Lane& lane, Instant now) noexcept;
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
  ThreadStarter start_;
  Instant next_start_{};
  std::mutex mutex_;
  Lane low_{Priority::low};
  Lane normal_{Priority::normal};
  std::vector<std::thread> threads_;  // capacity cap_ from the start: adding one cannot throw
  bool stopping_ = false;
};

}  // namespace postern::runtime
