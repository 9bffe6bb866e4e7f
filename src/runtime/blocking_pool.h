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

#include "runtime/cpu_pinning.h"
#include "runtime/event_loop.h"
#include "runtime/intrusive_list.h"
#include "runtime/timer.h"

namespace postern::runtime {

/// The pool's counts that decide whether its backlog gets one more thread awake.
struct PoolCounts {
  size_t backlog = 0;          // jobs handed over and not yet taken
  size_t awake = 0;            // threads running a job, or woken for one and not yet running
  size_t cpu_bound_limit = 0;  // the most threads awake for a long backlog: two per CPU of the loop
  bool stalled = false;        // no job has been taken for `BlockingPool::stall_limit`
};

/// Whether the backlog should get one more thread awake (an idle one woken, else one made).
bool wants_thread(const PoolCounts& counts);

/// Threads named `blocking-worker` that run blocking calls for one loop. Threads are made on
/// demand, at most `cap` at a time, from the loop's thread, so they start with its scheduling
/// attributes; the awaiting coroutine is resumed on its own loop through `EventLoop::post`, each
/// job as soon as it is done.
///
/// The rules:
/// - The threads keep to the CPU the loop's thread runs on, read at each hand-over without a
///   system call (`CpuFollower`: moved when the loop has settled on another): a job and its
///   answer are then switches on one CPU, where a hop to another would wake an idle CPU twice
///   per job. That CPU lies in the loop thread's own mask, so an operator's mask is only ever
///   narrowed.
/// - A thread is added when the backlog has no thread awake, when the backlog is long (more
///   than 8 per awake thread) while fewer than two per CPU of the loop's are awake, or when no
///   job has been taken for `stall_limit` (a slow disk). An idle thread is woken before a new
///   one is made: the one that became idle last, so under light traffic the same thread takes
///   every job and the others reach their idle limit.
/// - A thread that cannot be started (EAGAIN under RLIMIT_NPROC or a pids limit) is not an
///   error: the jobs stay queued for the threads there are, and the next start is tried after
///   a pause that doubles from `stall_limit` up to `max_start_pause`, at a later hand-over.
/// - A pool left with no thread at all answers its queued jobs unrun once they have waited
///   `timing.stranded` for one: nothing else would ever take them.
/// - A thread that found no job for `timing.idle` leaves, unless it is the last one: a burst's
///   threads go back to the system, and the next job does not wait for a start.
/// - shutdown() lets running jobs finish, drops queued ones (their frames are destroyed by
///   their owner) and joins every thread; later submissions are dropped.
///
/// Who touches what (L = loop thread, T = pool threads, M = under mutex_):
/// | field                      | written by   | read by     | meaning                                    |
/// |----------------------------|--------------|-------------|--------------------------------------------|
/// | submitted, submitted_count_| L            | L           | jobs of this turn, not yet handed over     |
/// | handed_over_               | L            | L           | jobs ever handed to the threads            |
/// | last_progress_, ..._at_    | L            | L           | when `taken_` last moved (stall clock)     |
/// | stranded_since_            | L (M)        | L (M)       | the jobs wait in a pool without threads    |
/// | queue_                     | L (M), T (M) | T (M)       | handed over, not yet taken                 |
/// | taken_                     | T (M), L (M) | L (no lock) | jobs ever taken (or answered unrun); a     |
/// |                            |              |             | stale read only delays a decision a turn   |
/// | threads_, left_            | L (M), T (M) | L, T (M)    | threads running; ids of those that left    |
/// | idle_                      | T (M), L (M) | L, T (M)    | threads waiting for work and not yet woken,|
/// |                            |              |             | the one idle last in front                 |
/// | IdleThread::woken          | T (M), L (M) | T (futex)   | 1 once taken off `idle_`, for a job or the |
/// |                            |              |             | stop: its wait returns, or does not begin  |
/// | threads_cpu_               | L            | L           | the CPU the threads keep to                |
/// | stopping_                  | L (M)        | L, T (M)    | no more work                               |
/// | next_start_, start_pause_  | L            | L           | no thread start is tried before it         |
class BlockingPool {
 public:
  /// Starts a thread that runs `body`; throws as std::thread does when none can be made.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
  /// How long a thread may idle before it leaves, and jobs may wait in a pool that has no
  /// thread before they are answered unrun.
  struct Timing {
    Duration idle = std::chrono::seconds(10);
    Duration stranded = std::chrono::seconds(5);
  };

  BlockingPool(EventLoop& loop, unsigned cap);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// co_await pool.run(f) runs f() on a pool thread and yields its result, or nothing
  /// (false for a void f) when the pool could start no thread to run it.
  template <typename F>
  auto run(F f) {
    using R = std::invoke_result_t<F&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    struct Awaiter {
      BlockingPool& pool;
      F fn;
      Out result{};
      Job job{};
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept {
        job.fn = &Awaiter::call;
        job.context = this;
        job.done.handle = h;
        pool.submit(job);
      }
      Out await_resume() { return std::move(result); }
      static void call(void* self) {
        auto* a = static_cast<Awaiter*>(self);
        if constexpr (std::is_void_v<R>) {
          a->fn();
          a->result = true;
        } else {
          a->result.emplace(a->fn());
        }
      }
    };
    return Awaiter{*this, std::move(f)};
  }

  /// Hands the jobs submitted during this loop turn to the threads: one lock and at most one
  /// wake-up per turn instead of one per job. Called by the loop before it sleeps.
  void hand_over(Instant now) noexcept {
    // Most turns hand over nothing: decided here, without a call.
    if (!settled()) hand_over_jobs(now);
  }
  /// Jobs handed over are still waiting for a thread: the loop then looks again within
  /// stall_limit, so a slow job cannot hold up those behind it for long.
  bool has_backlog() const { return handed_over_ != taken_.load(std::memory_order_relaxed); }
  static constexpr Duration stall_limit = std::chrono::milliseconds(5);
  static constexpr Duration max_start_pause = std::chrono::seconds(1);
  /// Finishes running jobs, drops queued ones and joins every thread.
  void shutdown();
  /// Replaces how threads are started (tests make it fail); call it before the first job.
  void start_threads_with(ThreadStarter starter);
#ifdef POSTERN_TEST_SEAMS
  /// Replaces the time limits (tests shorten them); before the first job. Builds with the
  /// tests only.
  void use_timing(Timing timing);
#endif

 private:
  /// Lives in the awaiter, in the waiting frame; its completion goes back to the loop as
  /// `done`, without a lock.
  struct Job {
    void (*fn)(void*) = nullptr;
    void* context = nullptr;
    Job* next = nullptr;  // in `submitted_` or `queue_`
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
  /// A waiting thread's entry in `idle_`, on that thread's stack; it sleeps on its own word,
  /// so a wake-up reaches exactly the thread taken off the list.
  struct IdleThread : ListHook {
    std::atomic<uint32_t> woken{0};
  };
  void submit(Job& job) noexcept {
    submitted_.push(job);
    ++submitted_count_;
  }
  /// Nothing submitted this turn and every job handed over taken.
  bool settled() const { return submitted_.empty() && !has_backlog(); }
  void hand_over_jobs(Instant now) noexcept;
  /// Under mutex_: the counts `wants_thread` decides from.
  PoolCounts counts(Instant now) const;
  /// Under mutex_: starts a thread; false, with nothing changed, when none starts.
  bool start_thread(Instant now) noexcept;
  /// Loop thread: keeps the threads to the CPU the loop thread is on now, if it changed.
  void follow_loop_cpu() noexcept;
  /// Under mutex_: answers every queued job unrun (a pool that could start no thread).
  void answer_stranded() noexcept;
  /// Joins the threads that left of their own accord (on the loop's tick).
  void join_left();
  void thread_main();

  EventLoop& loop_;
  unsigned cap_;
  unsigned max_cpu_bound_awake_ = 0;  // two per CPU the threads may use, set at each move
  CpuFollower threads_cpu_;
  ThreadStarter start_;
  Timing timing_;
  Instant next_start_{};
  Duration start_pause_ = stall_limit;

  JobQueue submitted_;
  size_t submitted_count_ = 0;
  uint64_t handed_over_ = 0;
  uint64_t taken_at_last_progress_ = 0;
  Instant last_progress_{};

  std::mutex mutex_;
  JobQueue queue_;
  std::atomic<uint64_t> taken_{0};
  std::optional<Instant> stranded_since_;
  IntrusiveList<IdleThread> idle_;     // a stack: pushed and taken at the front
  std::vector<std::thread> threads_;   // capacity cap_ from the start: adding one cannot throw
  std::vector<std::thread::id> left_;  // capacity cap_ too: a thread leaving cannot throw
  bool stopping_ = false;
};

}  // namespace postern::runtime
