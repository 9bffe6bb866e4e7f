#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "tests/support/thread_names.h"

namespace postern::runtime {
namespace {

using namespace std::chrono_literals;

// The pool's threads as the system shows them (each test's pool is the only one alive).
size_t pool_threads() { return testing::count_threads_named("blocking-worker"); }

std::unique_ptr<EventLoop> make_loop(unsigned cap) {
  auto loop = EventLoop::create(cap);
  EXPECT_TRUE(loop.has_value());
  return std::move(*loop);
}

// Stops the loop after a generous while, so a job that never runs fails the test instead of
// holding it for ever.
class Watchdog {
 public:
  explicit Watchdog(EventLoop& loop, std::chrono::seconds limit = 30s)
      : thread_([this, &loop, limit] {
          const auto deadline = Clock::now() + limit;
          while (!done_.load() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
          if (!done_.load()) loop.stop();
        }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Waits for a flag set by another thread, for at most `limit`.
bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!flag.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return flag.load();
}

// A thread starter that refuses as the system does (EAGAIN) when the test says so.
struct FlakyStarts {
  std::atomic<int> refuse_first{0};  // the first n attempts fail
  std::atomic<int> allow{1000};      // successes allowed, then every attempt fails
  std::atomic<int> attempts{0};
  std::mutex mutex;
  std::vector<Instant> refused_at;  // guarded by mutex

  BlockingPool::ThreadStarter starter() {
    return [this](std::function<void()> body) {
      const int n = attempts++;
      if (n < refuse_first.load() || allow.load() <= 0) {
        std::lock_guard lock(mutex);
        refused_at.push_back(Clock::now());
        throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
      }
      --allow;
      return std::thread(std::move(body));
    };
  }
};

// One of `n` jobs that each hold their thread until all n have started: n threads at once.
Task<void> overlapping_job(EventLoop& loop, std::atomic<int>& started, int n) {
  co_await loop.blocking_pool().run([&started, n] {
    ++started;
    for (int i = 0; i < 5000 && started.load() < n; ++i) std::this_thread::sleep_for(1ms);
  });
}

// Rule: a backlog with no thread awake gets one; a long one (more than 8 jobs per awake
// thread) gets another while fewer than the CPU-bound limit are awake; a stalled one always.
TEST(BlockingPool, WantsAThreadExactlyForTheBacklogsTheRulesName) {
  struct Case {
    const char* name;
    PoolCounts counts;
    bool wanted;
  };
  // clang-format off
  const Case cases[] = {
      {"nothing to do",                      {.backlog = 0, .awake = 0, .cpu_bound_limit = 2},                  false},
      {"nothing to do, however stalled",     {.backlog = 0, .awake = 0, .cpu_bound_limit = 2, .stalled = true}, false},
      {"a job and nobody awake",             {.backlog = 1, .awake = 0, .cpu_bound_limit = 2},                  true},
      {"nobody awake, no CPU-bound room",    {.backlog = 1, .awake = 0, .cpu_bound_limit = 0},                  true},
      {"one awake for a short backlog",      {.backlog = 1, .awake = 1, .cpu_bound_limit = 2},                  false},
      {"8 per awake thread is not long",     {.backlog = 8, .awake = 1, .cpu_bound_limit = 2},                  false},
      {"9 per awake thread is long",         {.backlog = 9, .awake = 1, .cpu_bound_limit = 2},                  true},
      {"16 for two awake is not long",       {.backlog = 16, .awake = 2, .cpu_bound_limit = 4},                 false},
      {"17 for two awake is long",           {.backlog = 17, .awake = 2, .cpu_bound_limit = 4},                 true},
      {"long, but the CPUs have enough",     {.backlog = 1000, .awake = 2, .cpu_bound_limit = 2},               false},
      {"long, one below the limit",          {.backlog = 1000, .awake = 3, .cpu_bound_limit = 4},               true},
      {"short but stalled",                  {.backlog = 1, .awake = 3, .cpu_bound_limit = 2, .stalled = true}, true},
      {"stalled past the CPU-bound limit",   {.backlog = 1000, .awake = 8, .cpu_bound_limit = 2, .stalled = true}, true},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(wants_thread(c.counts), c.wanted) << c.name;
}

// Rule: at most `cap` threads, named, and every job resumes its awaiter on the loop's thread.
TEST(BlockingPool, RunsOnNamedThreadsUpToTheCapAndResumesOnTheLoop) {
  auto loop = make_loop(2);
  std::atomic<int> running{0}, peak{0};
  int finished = 0;
  std::string name;
  const auto loop_thread = std::this_thread::get_id();
  auto job = [&](int i) -> Task<void> {
    std::optional<int> r = co_await loop->blocking_pool().run([&, i] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(30ms);
      if (i == 0) {
        char buffer[32];
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
      }
      --running;
      return i;
    });
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    EXPECT_EQ(r, i);
    if (++finished == 5) loop->stop();
  };
  for (int i = 0; i < 5; ++i) loop->spawn(job(i));
  loop->run();
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(name, "blocking-worker");
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(pool_threads(), 2u);
}

// Rule: queued jobs that do not move for the stall limit get another thread.
TEST(BlockingPool, AJobQueuedBehindAStuckOneGetsAThreadOfItsOwn) {
  // One thread serves a batch while jobs move; when they stop (a read stuck on a slow
  // disk), another thread must take the queued one even with no other event to wake the loop.
  // The stuck job gives up after 30 s: time enough for a loaded sanitizer run to start a thread.
  auto loop = make_loop(4);
  std::atomic<bool> second_ran{false};
  bool first_saw_second = false;
  int finished = 0;
  auto stuck = [&]() -> Task<void> {
    first_saw_second = (co_await loop->blocking_pool().run([&] {
                         for (int i = 0; i < 30000 && !second_ran.load(); ++i) std::this_thread::sleep_for(1ms);
                         return second_ran.load();
                       })).value_or(false);
    if (++finished == 2) loop->stop();
  };
  auto queued = [&]() -> Task<void> {
    co_await loop->blocking_pool().run([&] { second_ran = true; });
    if (++finished == 2) loop->stop();
  };
  loop->spawn(stuck());
  loop->spawn(queued());
  loop->run();
  EXPECT_TRUE(first_saw_second);
  // At least the second thread; more when the first is slow to wake on a loaded machine.
  EXPECT_GE(pool_threads(), 2u);
  EXPECT_LE(pool_threads(), 4u);
}

// Rule: a thread that finds no job for the idle limit leaves, but the last one stays.
TEST(BlockingPool, IdleThreadsLeaveAfterTheIdleLimitButTheLastStays) {
  // Four overlapping jobs make four threads; once idle they go back to one, which still
  // serves the next job at once.
  auto loop = make_loop(4);
  loop->blocking_pool().use_timing({.idle = 50ms, .stranded = 5s});
  std::atomic<int> started{0};
  size_t peak = 0, after_idle = 0;
  bool later_ran = false;
  auto watch = [&]() -> Task<void> {
    while (started.load() < 4 || loop->blocking_pool().has_backlog()) co_await loop->sleep(5ms);
    peak = pool_threads();
    for (int i = 0; i < 2000 && pool_threads() > 1; ++i) co_await loop->sleep(5ms);
    after_idle = pool_threads();
    later_ran = co_await loop->blocking_pool().run([] {});
    loop->stop();
  };
  for (int i = 0; i < 4; ++i) loop->spawn(overlapping_job(*loop, started, 4));
  loop->spawn(watch());
  {
    Watchdog watchdog(*loop);
    loop->run();
  }
  EXPECT_EQ(peak, 4u);
  EXPECT_EQ(after_idle, 1u) << "idle threads stayed, or the last one left too";
  EXPECT_TRUE(later_ran);
  EXPECT_EQ(pool_threads(), 1u);
}

// Rule: a job goes to the thread that became idle last, so under light steady traffic the
// others reach the idle limit and leave, and the one left serves the traffic.
TEST(BlockingPool, ABurstsExtraThreadsLeaveUnderALightSteadyStream) {
  // Four threads, then one job every twentieth of the idle limit: handed to whichever idle
  // thread, each would take a job every fifth of the limit and none would ever leave.
  constexpr auto idle_limit = 200ms;
  constexpr auto gap = idle_limit / 20;
  auto loop = make_loop(4);
  loop->blocking_pool().use_timing({.idle = idle_limit, .stranded = 5s});
  std::atomic<int> started{0};
  size_t peak = 0, after_burst = 0, fewest = 4, most = 0;
  int answered = 0, sent = 0;
  auto stream = [&]() -> Task<void> {
    while (started.load() < 4 || loop->blocking_pool().has_backlog()) co_await loop->sleep(5ms);
    peak = pool_threads();
    // A generous bound for a loaded machine: the extras need one idle limit after the burst.
    const Instant give_up = Clock::now() + 20 * idle_limit;
    while (pool_threads() > 1 && Clock::now() < give_up) {
      ++sent;
      answered += co_await loop->blocking_pool().run([] {});
      co_await loop->sleep(gap);
    }
    after_burst = pool_threads();
    // The stream goes on for three idle limits more: the one left keeps serving it, alone.
    const Instant until = Clock::now() + 3 * idle_limit;
    while (Clock::now() < until) {
      ++sent;
      answered += co_await loop->blocking_pool().run([] {});
      fewest = std::min(fewest, pool_threads());
      most = std::max(most, pool_threads());
      co_await loop->sleep(gap);
    }
    loop->stop();
  };
  for (int i = 0; i < 4; ++i) loop->spawn(overlapping_job(*loop, started, 4));
  loop->spawn(stream());
  {
    Watchdog watchdog(*loop);
    loop->run();
  }
  EXPECT_EQ(peak, 4u);
  EXPECT_EQ(after_burst, 1u) << "idle threads kept being woken by the light stream";
  EXPECT_EQ(fewest, 1u) << "the thread serving the stream left";
  // A woken thread that waits 5 ms for a CPU (a loaded machine) counts as a stall, which may
  // add one thread; the old wake-any order kept all four.
  EXPECT_LE(most, 2u) << "the stream woke or made other threads";
  EXPECT_EQ(answered, sent);
  EXPECT_GT(sent, 20);
}

// Rule: a finished job goes back to the loop before its thread takes the next one.
TEST(BlockingPool, AFinishedJobIsAnsweredBeforeTheThreadTakesTheNextOne) {
  // One thread, two jobs handed over in the same turn: the quick one, then one that waits
  // for the quick one's awaiter to have been resumed. Held back behind the slow one, the
  // quick answer would come only when the slow job gave up.
  auto loop = make_loop(1);
  std::atomic<bool> quick_answered{false};
  bool slow_saw_it = false;
  int finished = 0;
  auto quick = [&]() -> Task<void> {
    co_await loop->blocking_pool().run([] {});
    quick_answered = true;
    if (++finished == 2) loop->stop();
  };
  auto slow = [&]() -> Task<void> {
    slow_saw_it = (co_await loop->blocking_pool().run([&] { return wait_for(quick_answered, 10s); })).value_or(false);
    if (++finished == 2) loop->stop();
  };
  loop->spawn(quick());
  loop->spawn(slow());
  loop->run();
  EXPECT_EQ(finished, 2);
  EXPECT_TRUE(slow_saw_it) << "the quick job's answer waited for the slow job";
  EXPECT_EQ(pool_threads(), 1u);
}

// Rule: a thread that cannot be started is no error; the jobs run on the threads there are,
// or on one started later, and a refused start is not retried at once.
TEST(BlockingPool, AThreadThatCannotStartLeavesTheJobsToThreadsThereAreOrLater) {
  struct Case {
    const char* name;
    unsigned cap;
    int refuse_first;  // attempts refused before any succeeds
    int allow;         // successful starts allowed in all
    unsigned threads;  // threads at the end
  };
  // clang-format off
  const Case cases[] = {
      {"none at first, retried",        1, 3, 1000, 1},  // zero threads for a while
      {"one only, the rest queue on it", 4, 0, 1,    1},  // the first starts, no other
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = make_loop(c.cap);
    FlakyStarts starts;
    starts.refuse_first = c.refuse_first;
    starts.allow = c.allow;
    loop->blocking_pool().start_threads_with(starts.starter());
    constexpr int jobs = 12;
    std::atomic<int> ran{0};
    int finished = 0;
    auto job = [&](int i) -> Task<void> {
      // Jobs long enough for the stall rule to ask for more threads.
      const std::optional<int> got = co_await loop->blocking_pool().run([&, i] {
        std::this_thread::sleep_for(2ms);
        ++ran;
        return i;
      });
      EXPECT_EQ(got, i);
      if (++finished == jobs) loop->stop();
    };
    for (int i = 0; i < jobs; ++i) loop->spawn(job(i));
    const Instant started = Clock::now();
    {
      Watchdog watchdog(*loop);
      loop->run();  // a start that threw out of the loop would end the test here
    }
    EXPECT_EQ(finished, jobs);
    EXPECT_EQ(ran.load(), jobs);
    EXPECT_EQ(pool_threads(), c.threads);
    EXPECT_GT(starts.attempts.load(), static_cast<int>(c.threads)) << "no start was ever refused";
    // A refused start waits the stall limit before the next try, however busy the loop.
    std::lock_guard lock(starts.mutex);
    EXPECT_LE(static_cast<double>(starts.refused_at.size()), (Clock::now() - started) / BlockingPool::stall_limit + 1)
        << "refused starts were retried at once";
  }
}

// Rule: a pool that can start no thread answers its jobs unrun once they have waited the
// stranded limit, and tries starts less and less often meanwhile.
TEST(BlockingPool, JobsOfAPoolThatCanStartNoThreadAreAnsweredUnrun) {
  auto loop = make_loop(4);
  FlakyStarts starts;
  starts.allow = 0;
  loop->blocking_pool().start_threads_with(starts.starter());
  loop->blocking_pool().use_timing({.idle = 10s, .stranded = 200ms});
  constexpr int jobs = 3;
  std::atomic<int> ran{0};
  int unrun = 0, finished = 0;
  auto job = [&]() -> Task<void> {
    const std::optional<int> got = co_await loop->blocking_pool().run([&] { return ++ran; });
    if (!got) ++unrun;
    if (++finished == jobs) loop->stop();
  };
  for (int i = 0; i < jobs; ++i) loop->spawn(job());
  const Instant started = Clock::now();
  {
    Watchdog watchdog(*loop);
    loop->run();
  }
  const auto elapsed = Clock::now() - started;
  EXPECT_EQ(finished, jobs) << "a job waited for a thread that could never start";
  EXPECT_EQ(unrun, jobs);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_GE(elapsed, 200ms) << "answered before the stranded limit";
  EXPECT_FALSE(loop->blocking_pool().has_backlog());
  // Pauses that double from the stall limit (up to a second): a handful of tries, not one
  // every few milliseconds.
  const std::chrono::duration<double> seconds = elapsed;
  const double pauses = std::log2(1.0 + seconds / BlockingPool::stall_limit) + seconds / BlockingPool::max_start_pause;
  EXPECT_LE(static_cast<double>(starts.attempts.load()), pauses + 2) << "refused starts were not spaced out";
}

// Rule: shutdown lets the running job finish, drops the queued ones and joins every thread.
TEST(BlockingPool, StopWithJobsInFlightFinishesTheRunningOneAndDropsTheRest) {
  auto loop = make_loop(1);
  std::atomic<bool> running{false}, release{false}, running_done{false};
  std::atomic<int> queued_ran{0};
  int answered = 0;
  auto first = [&]() -> Task<void> {
    co_await loop->blocking_pool().run([&] {
      running = true;
      wait_for(release, 30s);
      running_done = true;
    });
    ++answered;
  };
  auto queued = [&]() -> Task<void> {
    co_await loop->blocking_pool().run([&] { ++queued_ran; });
    ++answered;
  };
  loop->spawn(first());
  for (int i = 0; i < 3; ++i) loop->spawn(queued());
  std::thread stopper([&] {
    if (wait_for(running, 30s)) std::this_thread::sleep_for(20ms);  // the queued ones are handed over
    loop->stop();
  });
  loop->run();
  stopper.join();
  ASSERT_TRUE(running.load());
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  loop->cancel_tasks();  // joins the pool, then destroys the waiting frames
  releaser.join();
  EXPECT_TRUE(running_done.load()) << "shutdown returned before the running job ended";
  EXPECT_EQ(queued_ran.load(), 0) << "a queued job ran after the stop";
  EXPECT_EQ(answered, 0) << "an awaiter was resumed after the loop stopped";
  EXPECT_EQ(loop->task_count(), 0u);
  EXPECT_EQ(pool_threads(), 0u);
  EXPECT_FALSE(loop->blocking_pool().has_backlog());
}

// Many submitting threads (through a channel, as the server's queues do), random job
// lengths, random caps and random stops, for a bounded time. Under TSan this
// checks the pool's and the loop's hand-offs; everywhere it checks that every job handed
// over is answered exactly once when the loop is not stopped, and never more than once.
struct StressState {
  EventLoop* loop = nullptr;
  std::mt19937 random;
  int answered = 0;
  int expected = 0;
  long long sum = 0;
  bool wrong_thread = false;
  std::thread::id loop_thread;
};

Task<void> stress_job(StressState* s, int value, int micros) {
  const std::optional<int> got = co_await s->loop->blocking_pool().run([value, micros] {
    if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
    return value * 2;
  });
  s->wrong_thread = s->wrong_thread || std::this_thread::get_id() != s->loop_thread;
  s->sum += got.value_or(0);
  if (++s->answered == s->expected) s->loop->stop();
}

Task<void> stress_receiver(StressState* s, Channel<int>* requests) {
  std::vector<int> batch;
  for (;;) {
    batch.clear();
    co_await requests->receive_all(batch);
    for (int value : batch) {
      const int micros = std::uniform_int_distribution<int>(0, 3)(s->random) == 0
                             ? std::uniform_int_distribution<int>(0, 2000)(s->random)
                             : 0;
      s->loop->spawn(stress_job(s, value, micros));
    }
  }
}

TEST(BlockingPool, RandomisedSubmittersJobsAndStops) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto until = Clock::now() + 3s;
  int rounds = 0, completed_rounds = 0;
  while (Clock::now() < until || rounds < 4) {
    ++rounds;
    const unsigned cap = std::uniform_int_distribution<unsigned>(1, 6)(random);
    auto loop = make_loop(cap);
    Channel<int> requests(*loop);
    StressState state;
    state.loop = loop.get();
    state.random.seed(random());
    state.loop_thread = std::this_thread::get_id();
    const int senders = std::uniform_int_distribution<int>(1, 4)(random);
    const int per_sender = std::uniform_int_distribution<int>(1, 200)(random);
    state.expected = senders * per_sender;
    // A third of the rounds are stopped at a random moment, jobs in flight or not.
    const bool early_stop = random() % 3 == 0;
    const auto stop_after = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random));
    loop->spawn(stress_receiver(&state, &requests));
    std::vector<std::thread> threads;
    long long sent_sum = 0;
    for (int s = 0; s < senders; ++s) {
      for (int i = 0; i < per_sender; ++i) sent_sum += 2LL * (s * per_sender + i);
      threads.emplace_back([&requests, s, per_sender] {
        for (int i = 0; i < per_sender; ++i) {
          if (requests.send(s * per_sender + i)) return;  // closed: the loop has stopped
        }
      });
    }
    std::thread stopper;
    if (early_stop) {
      stopper = std::thread([&loop, stop_after] {
        std::this_thread::sleep_for(stop_after);
        loop->stop();
      });
    }
    {
      Watchdog watchdog(*loop);
      loop->run();
    }
    if (stopper.joinable()) stopper.join();
    requests.close();
    for (auto& t : threads) t.join();
    EXPECT_LE(pool_threads(), cap);
    loop->cancel_tasks();
    EXPECT_FALSE(state.wrong_thread);
    EXPECT_LE(state.answered, state.expected);
    if (state.answered == state.expected) {
      ++completed_rounds;
      EXPECT_EQ(state.sum, sent_sum) << "round " << rounds << ": an answer was lost or doubled";
    } else {
      EXPECT_TRUE(early_stop) << "round " << rounds << ": " << state.answered << " of " << state.expected
                              << " answered without a stop";
    }
  }
  EXPECT_GT(completed_rounds, 0);
}

}  // namespace
}  // namespace postern::runtime
