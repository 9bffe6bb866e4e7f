#include "server/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "http/message.h"
#include "runtime/event_loop.h"
#include "tests/support/raw_client.h"

namespace postern::server {
namespace {

using namespace std::chrono_literals;

class Hello : public http::Handler {
 public:
  http::Response handle(const http::Request&) override { return http::text_response(200, "hello"); }
};

/// One worker started on its own, with the channels the control loop and the acceptor
/// would hold; the test reads them directly.
class WorkerHarness {
 public:
  WorkerHarness() {
    settings_.worker_count = 1;
    settings_.graceful_check_interval = 50ms;
    loop_ = std::move(*runtime::EventLoop::create(1));
    environment_.emplace(WorkerEnvironment{settings_, factory_, std::make_shared<AcceptorInbox>(*loop_),
                                           std::make_shared<ReportChannel>(*loop_)});
    worker_ = std::move(*Worker::start(*environment_, 0, 1));
    EXPECT_TRUE(next_report() == WorkerReport::Kind::started);
  }
  ~WorkerHarness() { worker_.reset(); }

  /// Hands a descriptor to the worker as the acceptor would: counted, then queued.
  void hand_off(runtime::Fd socket) {
    WorkerLink link = worker_->link();
    link.counter->increment();
    link.inbox->send(WorkerMessage{QueuedConnection{std::move(socket)}});
  }
  uint64_t open() const { return worker_->link().counter->open(); }
  /// Waits until the worker's count reads `expected`; false when it never does.
  bool open_becomes(uint64_t expected, std::chrono::milliseconds wait = 10s) const {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      if (open() == expected) return true;
      std::this_thread::sleep_for(5ms);
    }
    return open() == expected;
  }
  std::optional<WorkerReport::Kind> next_report(std::chrono::milliseconds wait = 10s) {
    std::vector<WorkerReport> reports;
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      if (environment_->reports->try_receive_all(reports)) return reports.front().kind;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  Worker& worker() { return *worker_; }

 private:
  ServerSettings settings_;
  http::HandlerFactory factory_ = [] { return std::make_unique<Hello>(); };
  std::unique_ptr<runtime::EventLoop> loop_;
  std::optional<WorkerEnvironment> environment_;
  std::unique_ptr<Worker> worker_;
};

TEST(Worker, ASocketThatEpollRefusesIsCountedOutOnceAndTheNextStopIsQuick) {
  WorkerHarness harness;
  // epoll refuses regular files (EPERM), as it may refuse a socket (ENOSPC, ENOMEM).
  runtime::Fd file(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  harness.hand_off(std::move(file));
  ASSERT_TRUE(harness.open_becomes(0)) << "open connections: " << harness.open();

  // The worker still counts exactly: a served connection comes and goes.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  runtime::Fd client(pair[1]);
  harness.hand_off(runtime::Fd(pair[0]));
  ASSERT_TRUE(harness.open_becomes(1));
  client.reset();
  ASSERT_TRUE(harness.open_becomes(0)) << "open connections: " << harness.open();

  // With nothing open, a graceful stop is answered at once, not after the 30 s limit.
  const auto asked = std::chrono::steady_clock::now();
  harness.worker().request_stop(true);
  EXPECT_EQ(harness.next_report(20s), WorkerReport::Kind::stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
}

}  // namespace
}  // namespace postern::server
