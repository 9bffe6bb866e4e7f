/*
 * Drives a Channel from plain sending threads to one receiving coroutine on an EventLoop. Each
 * threaded test spawns the receiver, starts its senders and runs the loop on the test's own thread
 * until the coroutine has counted its items and stops it. The plain counters need no lock: the
 * coroutine alone changes them, and the assertions read them after run() returns.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace postern::runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<EventLoop> make_loop() {
  auto loop = EventLoop::create(1);
  EXPECT_TRUE(loop.has_value());
  return std::move(*loop);
}

TEST(Channel, SendsFromOtherThreadsWakeTheReceiverAndFailOnceClosed) {
  auto loop = make_loop();
  Channel<int> channel(*loop);
  std::vector<int> received;
  auto receiver = [&]() -> Task<void> {
    while (received.size() < 100) {
      std::vector<int> batch;
      co_await channel.receive_all(batch);
      received.insert(received.end(), batch.begin(), batch.end());
    }
    loop->stop();
  };
  loop->spawn(receiver());
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(channel.send(i).has_value());
  });
  loop->run();
  sender.join();
  ASSERT_EQ(received.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(received[static_cast<size_t>(i)], i);
  channel.close();
  EXPECT_EQ(channel.send(7), std::optional<int>(7));
}

TEST(Channel, ManySendersEachItemArrivesOnceAndInEachSendersOrder) {
  // The receiver waits, is woken and waits again many times while four threads send: a
  // wake-up lost between a send and the next wait would leave the loop asleep for good,
  // a node posted twice would resume the receiver twice.
  auto loop = make_loop();
  Channel<int> channel(*loop);
  constexpr int senders = 4;
  constexpr int per_sender = 5000;
  std::vector<int> next_of(senders, 0);
  int received = 0;
  bool in_order = true;
  int resumptions = 0;
  auto receiver = [&]() -> Task<void> {
    std::vector<int> batch;
    while (received < senders * per_sender) {
      batch.clear();
      co_await channel.receive_all(batch);
      ++resumptions;
      for (int item : batch) {
        // Senders own consecutive blocks of numbers: 12345 / 5000 gives sender 2, and 12345 % 5000
        // its item 2345. After one mismatch the && skips the counter, so in_order stays false.
        const int from = item / per_sender;
        in_order = in_order && item % per_sender == next_of[static_cast<size_t>(from)]++;
        ++received;
      }
    }
    loop->stop();
  };
  loop->spawn(receiver());
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    // s is copied because the loop variable changes while the thread runs.
    threads.emplace_back([&, s] {
      for (int i = 0; i < per_sender; ++i) {
        EXPECT_FALSE(channel.send(s * per_sender + i).has_value());
        if (i % 64 == 0) std::this_thread::yield();  // let the receiver wait in between
      }
    });
  }
  std::atomic<bool> finished{false};
  // Stops the loop after about 60 s (600 naps of 100 ms), so a lost wake-up fails the count below
  // instead of hanging run(). It uses the loop, so it must be joined before the loop is destroyed.
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !finished.load(); ++i) std::this_thread::sleep_for(100ms);
    loop->stop();
  });
  loop->run();
  finished = true;
  for (auto& t : threads) t.join();
  watchdog.join();
  EXPECT_EQ(received, senders * per_sender) << "the receiver stopped being woken";
  EXPECT_TRUE(in_order);
  // More resumptions than items would mean that some waits ended with nothing to take.
  EXPECT_LE(resumptions, senders * per_sender);
  channel.close();
}

TEST(Channel, CloseReturnsWhatWasQueuedAndRefusesLaterSends) {
  auto loop = make_loop();
  Channel<int> channel(*loop);
  EXPECT_FALSE(channel.send(1).has_value());
  EXPECT_FALSE(channel.send(2).has_value());
  // The loop never runs here, so both items are still queued.
  EXPECT_EQ(channel.close(), (std::vector<int>{1, 2}));
  EXPECT_EQ(channel.send(3), std::optional<int>(3));
  std::vector<int> none;
  EXPECT_FALSE(channel.try_receive_all(none));
}

}  // namespace
}  // namespace postern::runtime
