#include "runtime/event_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/socket_io.h"

namespace postern::runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<EventLoop> make_loop(unsigned cap = 2) {
  auto loop = EventLoop::create(cap);
  EXPECT_TRUE(loop.has_value());
  return std::move(*loop);
}

// A connected socket pair whose first end is watched by the loop.
struct WatchedPair {
  Fd watched;
  Fd peer;
  IoWatch watch;
};

std::unique_ptr<WatchedPair> watched_pair(EventLoop& loop) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  auto pair = std::make_unique<WatchedPair>(WatchedPair{Fd(fds[0]), Fd(fds[1]), {}});
  EXPECT_TRUE(loop.watch(pair->watch, pair->watched.get()));
  return pair;
}

TEST(EventLoop, TimerFiresAfterItsDurationAndWakesTheWaiter) {
  auto loop = make_loop();
  auto pair = watched_pair(*loop);
  IoWatch& watch = pair->watch;
  TimerQueue queue(*loop, 200ms);
  bool timed_out = false;
  auto start = Clock::now();
  Duration waited{};
  auto waiter = [&]() -> Task<void> {
    Timer timer;
    queue.arm(timer);
    char c;
    while (read_some(watch, &c, 1) < 0) {
      if (!co_await loop->readable(watch, timer)) {
        timed_out = true;
        break;
      }
    }
    waited = Clock::now() - start;
    loop->stop();
  };
  loop->spawn(waiter());
  loop->run();
  EXPECT_TRUE(timed_out);
  // The deadline counts from the cached instant, which may be up to one tick old; a loaded
  // machine may run the loop late, so the upper bound only catches a timer gone astray.
  EXPECT_GE(waited + EventLoop::tick_interval, 200ms);
  EXPECT_LT(waited, 200ms + 3s);
}

TEST(EventLoop, ATimerArmedLaterButDueSoonerFiresFirstAndSoDoesOneArmedOnFiring) {
  // The long sleep goes first, so it sets how long the loop means to wait; the short ones
  // must pull that in, including the one armed while timers are expiring.
  auto loop = make_loop();
  bool long_done = false;
  int short_rounds = 0;
  auto long_sleep = [&]() -> Task<void> {
    co_await loop->sleep(60s);
    long_done = true;
  };
  auto short_sleeps = [&]() -> Task<void> {
    for (; short_rounds < 2; ++short_rounds) co_await loop->sleep(20ms);
    loop->stop();
  };
  loop->spawn(long_sleep());
  loop->spawn(short_sleeps());
  loop->run();
  EXPECT_EQ(short_rounds, 2);
  EXPECT_FALSE(long_done);
}

TEST(EventLoop, ReadinessWinsOverAnArmedTimer) {
  auto loop = make_loop();
  auto pair = watched_pair(*loop);
  IoWatch& watch = pair->watch;
  TimerQueue queue(*loop, std::chrono::seconds(10));
  std::string got;
  auto reader = [&]() -> Task<void> {
    Timer timer;
    queue.arm(timer);
    char buffer[16];
    for (;;) {
      ssize_t n = read_some(watch, buffer, sizeof buffer);
      if (n > 0) {
        got.assign(buffer, static_cast<size_t>(n));
        break;
      }
      EXPECT_TRUE(co_await loop->readable(watch, timer));
    }
    loop->stop();
  };
  loop->spawn(reader());
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(pair->peer.get(), "hi", 2), 2);
  });
  loop->run();
  writer.join();
  EXPECT_EQ(got, "hi");
}

TEST(EventLoop, DestroyingTheLoopDestroysOwnedTasksAndClosesTheirSockets) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  Fd peer(fds[1]);
  {
    auto loop = make_loop();
    auto holder = [](EventLoop& l, Fd fd) -> Task<void> {
      IoWatch watch;
      (void)l.watch(watch, fd.get());
      watch.readable = false;
      co_await l.readable(watch);  // never ready
    };
    loop->spawn(holder(*loop, Fd(fds[0])));
    // Posted before the loop runs: taken at its first turn.
    RemoteResume early{std::noop_coroutine()};
    loop->post(early);
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      loop->stop();
    });
    loop->run();
    stopper.join();
    EXPECT_EQ(loop->task_count(), 1u);
  }
  char c;
  EXPECT_EQ(::read(peer.get(), &c, 1), 0) << "the task's socket is closed with the loop";
}

TEST(EventLoop, SleepWaitsAtLeastItsDurationOfRealTime) {
  auto loop = make_loop();
  // The cached clock is now stale: a deadline taken from it would fire at once.
  std::this_thread::sleep_for(300ms);
  auto start = Clock::now();
  auto sleeper = [&]() -> Task<void> {
    co_await loop->sleep(100ms);
    loop->stop();
  };
  loop->spawn(sleeper());
  loop->run();
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 100ms + 3s);  // only scheduling delay on a loaded machine
}

TEST(EventLoop, EveryPostFromAnotherThreadWakesTheSleepingLoop) {
  // Each round the loop has nothing else to do and sleeps until the pool posts the job's
  // end. A post that failed to wake it would be noticed only at the next 500 ms tick.
  auto loop = make_loop(1);
  constexpr int rounds = 40;
  int done = 0;
  auto hops = [&]() -> Task<void> {
    for (; done < rounds; ++done) {
      co_await loop->blocking_pool().run([] { std::this_thread::sleep_for(1ms); });
    }
    loop->stop();
  };
  const auto start = Clock::now();
  loop->spawn(hops());
  loop->run();
  EXPECT_EQ(done, rounds);
  // Generous for a busy machine, yet half of what rounds missed wake-ups would take.
  EXPECT_LT(Clock::now() - start, rounds * EventLoop::tick_interval / 2);
}

TEST(EventLoop, AWriterWaitingOnAFullSocketWakesWhenThePeerReads) {
  auto loop = make_loop();
  auto pair = watched_pair(*loop);
  // Fill the socket until a write would block.
  const std::string block(65536, 'x');
  const iovec part{const_cast<char*>(block.data()), block.size()};
  size_t sent = 0;
  for (ssize_t n; (n = write_some(pair->watch, &part, 1)) > 0;) sent += static_cast<size_t>(n);
  ASSERT_FALSE(pair->watch.writable);
  TimerQueue bound(*loop, 10s);
  Timer timer;
  bound.arm(timer);
  bool woke = false;
  auto writer = [&]() -> Task<void> {
    woke = co_await loop->writable(pair->watch, timer);
    loop->stop();
  };
  loop->spawn(writer());
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);  // the writer is waiting by then, or finds room at once
    std::string sink(65536, '\0');
    for (size_t got = 0; got < sent;) {
      const ssize_t n = ::read(pair->peer.get(), sink.data(), sink.size());
      if (n > 0) got += static_cast<size_t>(n);
    }
  });
  loop->run();
  reader.join();
  EXPECT_TRUE(woke) << "the wait ended by its time limit, not by writability";
}

// The loop is held (a handler that blocks, a stopped process) while bytes arrive and past
// the deadlines of the waits for them: when it runs again, the bytes win over the
// deadlines, for a coroutine's wait and for a parked watch alike, while a wait that got
// nothing still times out.
TEST(EventLoop, BytesThatArrivedBeforeTheirDeadlineWinOverItWhenTheLoopWasHeldPastIt) {
  enum class Outcome { pending, readable, timed_out };
  auto loop = make_loop();
  auto trigger = watched_pair(*loop);
  auto waited = watched_pair(*loop);
  auto parked = watched_pair(*loop);
  auto silent = watched_pair(*loop);
  constexpr Duration limit = 300ms;
  TimerQueue queue(*loop, limit);
  const Instant deadline = loop->now() + limit;

  struct Parked {
    Outcome outcome = Outcome::pending;
    IoWatch* watch;
    Timer timer;
  } park{Outcome::pending, &parked->watch, {}};
  queue.arm(park.timer);
  parked->watch.owner = &park;
  parked->watch.on_readable = [](void* p) {
    auto* self = static_cast<Parked*>(p);
    self->outcome = Outcome::readable;
    self->watch->on_readable = nullptr;
    self->timer.on_expiry(nullptr, nullptr);
  };
  park.timer.on_expiry(
      [](void* p) {
        auto* self = static_cast<Parked*>(p);
        self->outcome = Outcome::timed_out;
        self->watch->on_readable = nullptr;
      },
      &park);

  Outcome waited_outcome = Outcome::pending;
  Outcome silent_outcome = Outcome::pending;
  int waits_left = 2;
  auto wait_for = [&](IoWatch& watch, Outcome& outcome) -> Task<void> {
    Timer timer;
    queue.arm(timer);
    outcome = co_await loop->readable(watch, timer) ? Outcome::readable : Outcome::timed_out;
    if (--waits_left == 0) loop->stop();
  };
  auto holder = [&]() -> Task<void> {
    co_await loop->readable(trigger->watch);
    EXPECT_EQ(::write(waited->peer.get(), "a", 1), 1);
    EXPECT_EQ(::write(parked->peer.get(), "b", 1), 1);
    // Holds the loop until every deadline has passed, as a stall would.
    while (Clock::now() <= deadline + 50ms) std::this_thread::sleep_for(1ms);
  };
  loop->spawn(wait_for(waited->watch, waited_outcome));
  loop->spawn(wait_for(silent->watch, silent_outcome));
  loop->spawn(holder());
  ASSERT_EQ(::write(trigger->peer.get(), "go", 2), 2);
  loop->run();
  EXPECT_EQ(waited_outcome, Outcome::readable) << "a byte that came in time lost to its deadline";
  EXPECT_EQ(park.outcome, Outcome::readable) << "a parked watch's byte lost to its deadline";
  EXPECT_EQ(silent_outcome, Outcome::timed_out) << "a wait that got nothing must still time out";
}

// A flood's connections all reach their deadline together: the loop works the expiries off
// a batch a turn, so a connection that becomes readable meanwhile is served before the last.
TEST(EventLoop, DeadlinesThatFallTogetherLeaveRoomForReadiness) {
  auto loop = make_loop();
  auto pair = watched_pair(*loop);
  constexpr size_t count = 2000;
  TimerQueue queue(*loop, 20ms);
  struct State {
    EventLoop* loop;
    int peer;
    size_t expired = 0;
    size_t expired_when_readable = 0;
    bool readable = false;
  } state{loop.get(), pair->peer.get()};
  auto on_expiry = [](void* p) {
    auto* s = static_cast<State*>(p);
    // The first expiry makes the watch readable: with every expiry done in one go, the
    // loop would see it only after the last.
    if (s->expired++ == 0) {
      EXPECT_EQ(::write(s->peer, "x", 1), 1);
    }
    if (s->expired == count && s->readable) s->loop->stop();
  };
  std::vector<Timer> timers(count);
  for (auto& timer : timers) {
    queue.arm(timer);
    timer.on_expiry(on_expiry, &state);
  }
  pair->watch.owner = &state;
  pair->watch.on_readable = [](void* p) {
    auto* s = static_cast<State*>(p);
    if (s->readable) return;
    s->readable = true;
    s->expired_when_readable = s->expired;
    if (s->expired == count) s->loop->stop();
  };
  loop->run();
  EXPECT_EQ(state.expired, count);
  ASSERT_TRUE(state.readable);
  EXPECT_GT(state.expired_when_readable, 0u);
  EXPECT_LT(state.expired_when_readable, count) << "the readable watch waited for every deadline";
}

// Nobody awaits a spawned task, so an exception it lets escape ends the process at once
// with the fatal-error report naming the thread and status 101, instead of vanishing with
// its frame while the loop runs on without the work the task did.
TEST(EventLoopDeathTest, AnExceptionEscapingASpawnedTaskEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* thread;  // null: the process's first thread
    const char* report;
  };
  const Case cases[] = {
      {"named_thread", "looper", "fatal: thread 'looper': task failed\n"},
      {"first_thread", nullptr, "fatal: thread 'main': task failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run_a_failing_task = [] {
      auto loop = make_loop();
      auto thrower = []() -> Task<void> {
        throw std::runtime_error("task failed");
        co_return;
      };
      // Only if the exception was dropped: the loop ends, and the exit status tells.
      auto bound = [](EventLoop& l) -> Task<void> {
        co_await l.sleep(3s);
        l.stop();
      };
      loop->spawn(thrower());
      loop->spawn(bound(*loop));
      loop->run();
    };
    EXPECT_EXIT(
        {
          if (c.thread) {
            std::thread named([&] {
              pthread_setname_np(pthread_self(), c.thread);
              run_a_failing_task();
            });
            named.join();
          } else {
            run_a_failing_task();
          }
          std::_Exit(7);
        },
        ::testing::ExitedWithCode(101), c.report);
  }
}

}  // namespace
}  // namespace postern::runtime
