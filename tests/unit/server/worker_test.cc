#include "server/worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/message.h"
#include "runtime/event_loop.h"
#include "tests/support/raw_client.h"

namespace postern::server {
namespace {

using namespace std::chrono_literals;

/// Holds a worker's loop at a tick until released, so that what the test sends meanwhile
/// reaches the worker in one batch; a release may make the loop throw instead, as an
/// unexpected exception on a worker's top level would.
class LoopHold {
 public:
  /// Worker thread, at every tick once installed.
  void on_tick() {
    std::unique_lock lock(mutex_);
    if (!wanted_) return;
    wanted_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    if (std::exchange(fault_, false)) throw std::runtime_error("injected fault");
  }
  /// True once the loop is held.
  bool hold(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mutex_);
    wanted_ = true;
    return changed_.wait_for(lock, wait, [this] { return held_; });
  }
  void release(bool fault = false) {
    std::lock_guard lock(mutex_);
    wanted_ = false;
    if (!held_) return;
    held_ = false;
    fault_ = fault;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool wanted_ = false;
  bool held_ = false;
  bool fault_ = false;
};

/// Answers "hello"; a request for /hold also installs the test's LoopHold on the worker's loop.
class Hello : public http::Handler {
 public:
  explicit Hello(std::shared_ptr<LoopHold> hold) : hold_(std::move(hold)) {}
  http::Response handle(const http::Request& request) override {
    if (request.target == "/hold") {
      runtime::EventLoop::current()->on_tick([hold = hold_](runtime::Instant) { hold->on_tick(); });
    }
    return http::text_response(200, "hello");
  }

 private:
  std::shared_ptr<LoopHold> hold_;
};

/// A loopback connection: the test's client and the accepted socket to hand to the worker.
struct Accepted {
  std::unique_ptr<testing::RawClient> client;
  runtime::Fd socket;
};

ServerSettings checking_every(runtime::Duration interval) {
  ServerSettings settings;
  settings.worker_count = 1;
  settings.graceful_check_interval = interval;
  return settings;
}

/// One worker started on its own, with the channels the control loop and the acceptor
/// would hold; the test reads them directly.
class WorkerHarness {
 public:
  explicit WorkerHarness(ServerSettings settings = checking_every(50ms)) : settings_(std::move(settings)) {
    listener_ = runtime::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    loop_ = std::move(*runtime::EventLoop::create(1));
    environment_.emplace(WorkerEnvironment{settings_, factory_, std::make_shared<AcceptorInbox>(*loop_),
                                           std::make_shared<ReportChannel>(*loop_)});
    worker_ = std::move(*Worker::start(*environment_, 0, 1));
    EXPECT_TRUE(next_report() == WorkerReport::Kind::started);
  }
  ~WorkerHarness() {
    hold_->release();
    worker_.reset();
  }

  /// A connection from a client of the test, accepted as the acceptor would.
  Accepted connect() {
    Accepted accepted{std::make_unique<testing::RawClient>(port_), runtime::Fd()};
    EXPECT_TRUE(accepted.client->connected());
    accepted.socket = runtime::Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    EXPECT_TRUE(accepted.socket.valid());
    return accepted;
  }
  /// Installs the loop hold on the worker with a request on a connection of its own,
  /// which has ended when this returns.
  void install_hold() {
    Accepted installer = connect();
    hand_off(std::move(installer.socket));
    ASSERT_TRUE(installer.client->send("GET /hold HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(installer.client->read_response().has_value());
    ASSERT_TRUE(installer.client->closed_by_peer());
    ASSERT_TRUE(open_becomes(0)) << "open connections: " << open();
  }
  LoopHold& hold() { return *hold_; }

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
    for (auto until = std::chrono::steady_clock::now() + wait;; std::this_thread::sleep_for(5ms)) {
      if (environment_->reports->try_receive_all(reports)) return reports.front().kind;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    }
  }
  Worker& worker() { return *worker_; }

 private:
  ServerSettings settings_;
  runtime::Fd listener_;
  uint16_t port_ = 0;
  std::shared_ptr<LoopHold> hold_ = std::make_shared<LoopHold>();
  http::HandlerFactory factory_ = [hold = hold_] { return std::make_unique<Hello>(hold); };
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

// A check interval beyond the test's patience: only a stop answered without a check passes.
TEST(Worker, ASocketQueuedWithAGracefulStopIsClosedUnservedAndDoesNotHoldTheStop) {
  WorkerHarness harness(checking_every(60s));
  harness.install_hold();
  ASSERT_TRUE(harness.hold().hold());
  // The loop is held: the socket and the stop reach the worker in one batch.
  Accepted queued = harness.connect();
  ASSERT_TRUE(queued.client->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  harness.hand_off(std::move(queued.socket));
  harness.worker().request_stop(true);
  const auto released = std::chrono::steady_clock::now();
  harness.hold().release();

  EXPECT_EQ(harness.next_report(20s), WorkerReport::Kind::stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - released, 20s) << "the stop waited for a check";
  EXPECT_EQ(harness.open(), 0u);
  EXPECT_TRUE(queued.client->closed_by_peer(5s));
  EXPECT_EQ(queued.client->pending(), "") << "the queued socket was served";
}

// The control loop waits for every worker's answer: one that dies must answer too, wherever it
// holds the request.
TEST(Worker, AStopStillQueuedWhenTheWorkerDiesIsAnsweredAndSoIsOneSentAfter) {
  WorkerHarness harness;
  harness.install_hold();
  ASSERT_TRUE(harness.hold().hold());
  harness.worker().request_stop(true);
  harness.hold().release(/*fault=*/true);
  EXPECT_EQ(harness.next_report(20s), WorkerReport::Kind::stopped);

  // The worker is gone and its inbox closed: the request is refused and answered at once.
  harness.worker().request_stop(true);
  EXPECT_EQ(harness.next_report(20s), WorkerReport::Kind::stopped);
}

TEST(Worker, AGracefulStopCutShortByAFaultIsAnswered) {
  ServerSettings settings = checking_every(60s);
  settings.http.keep_alive_timeout = 60s;
  WorkerHarness harness(settings);
  harness.install_hold();
  Accepted served = harness.connect();
  harness.hand_off(std::move(served.socket));
  ASSERT_TRUE(served.client->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(served.client->read_response().has_value());
  harness.worker().request_stop(true);
  // An answer that closes its connection shows the worker stopping, with the request in hand.
  ASSERT_TRUE(served.client->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto last = served.client->read_response();
  ASSERT_TRUE(last.has_value());
  EXPECT_NE(last->find("\r\nconnection: close\r\n"), std::string::npos) << *last;
  ASSERT_TRUE(harness.open_becomes(0)) << "open connections: " << harness.open();
  ASSERT_EQ(harness.next_report(0ms), std::nullopt) << "answered before its next check";

  ASSERT_TRUE(harness.hold().hold());
  harness.hold().release(/*fault=*/true);
  EXPECT_EQ(harness.next_report(20s), WorkerReport::Kind::stopped);
}

}  // namespace
}  // namespace postern::server
