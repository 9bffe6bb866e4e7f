/*
 * Runs a real Acceptor thread over loopback TCP and checks which worker each accepted socket
 * reaches. Clients enter through the kernel's backlog, the acceptor puts each socket in a worker's
 * inbox, and the test plays the workers: it polls the inboxes, lowers the counters and sends the
 * events a worker would send. Reports of gone workers come back through the control channel. The
 * event loop is created but not run by the tests, so both kinds of queue are read by polling.
 * Accepting begins at start(), which leaves a test time to close an inbox first.
 */
#include "server/acceptor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/fault_injection.h"
#include "tests/support/raw_client.h"
#include "tests/support/thread_names.h"

namespace postern::server {
namespace {

using namespace std::chrono_literals;

// The port in the address is left at 0, so the kernel picks a free one and getsockname() reads the
// choice back. The port argument is written only on success; a failed step returns an empty Fd.
runtime::Fd loopback_listener(uint16_t& port) {
  runtime::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Once listen() has run, the kernel completes handshakes by itself and queues the clients. The
  // tests with full workers or no free descriptors rely on this: their client connects although
  // nothing accepts it.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  port = ntohs(address.sin_port);
  return fd;
}

/// An Acceptor on a loopback listener, handing off to stand-in workers whose queues the
/// test reads directly.
class AcceptorHarness {
 public:
  explicit AcceptorHarness(std::vector<uint64_t> limits) {
    loop = std::move(*runtime::EventLoop::create(1));
    control = std::make_shared<ControlChannel>(*loop);
    acceptor = std::move(*Acceptor::create(loopback_listener(port), control));
    for (size_t i = 0; i < limits.size(); ++i) {
      links.push_back(make_link(i, limits[i]));
      acceptor->add_worker(links.back());
    }
  }
  // Ends the acceptor while the links, the control channel and the loop still exist. Member order
  // alone would destroy the links first, since they are declared after it.
  ~AcceptorHarness() {
    clients.clear();
    acceptor.reset();
  }

  WorkerLink make_link(size_t index, uint64_t limit) {
    return WorkerLink{index, std::make_shared<WorkerInbox>(*loop), std::make_shared<ConnectionCounter>(limit)};
  }
  void start() { ASSERT_TRUE(acceptor->start()); }
  void send(AcceptorEvent event) { acceptor->inbox()->send(std::move(event)); }

  /// Connects one client and returns the worker that received it, if any within the wait.
  std::optional<size_t> connect_one(std::chrono::milliseconds wait = 3000ms) {
    // The client is stored so that its connection outlives this call. If no delivery comes in time
    // it still waits in the backlog, and a later next_delivery() can report it.
    clients.push_back(std::make_unique<testing::RawClient>(port));
    EXPECT_TRUE(clients.back()->connected());
    return next_delivery(wait);
  }

  /// The worker that receives the next connection, if any within the wait.
  std::optional<size_t> next_delivery(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      for (auto& link : links) {
        std::vector<WorkerMessage> items;
        if (link.inbox->try_receive_all(items)) {
          EXPECT_EQ(items.size(), 1u) << "one connection at a time";
          // Holding the socket keeps the client connected. No counter is lowered here, so a worker
          // stays as full as the hand-offs made it until a test calls decrement().
          for (auto& item : items) held.push_back(std::move(std::get<QueuedConnection>(item).socket));
          return link.index;
        }
      }
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  /// The workers reported gone so far.
  std::vector<size_t> faults() {
    // Each call drains the channel, so the reports are gathered in faults_seen and the whole
    // history is returned; a worker reported twice would appear twice. A command of another type
    // makes std::get throw.
    std::vector<ControlCommand> commands;
    control->try_receive_all(commands);
    for (auto& command : commands) faults_seen.push_back(std::get<WorkerFaulted>(command).index);
    return faults_seen;
  }

  std::unique_ptr<runtime::EventLoop> loop;
  std::shared_ptr<ControlChannel> control;
  std::unique_ptr<Acceptor> acceptor;
  std::vector<WorkerLink> links;
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  std::vector<runtime::Fd> held;
  // Filled in the constructor body, after this initializer has run. Creating the listener in a
  // member initializer list instead would let this 0 overwrite the port.
  uint16_t port = 0;
  std::vector<size_t> faults_seen;
};

// Waits for each delivery before connecting the next client, so the order shows the acceptor's
// choice and not a race between clients. A timeout ends the loop early, and the shorter result
// fails the caller's comparison.
std::vector<size_t> deliveries(AcceptorHarness& harness, size_t count) {
  std::vector<size_t> order;
  for (size_t i = 0; i < count; ++i) {
    auto worker = harness.connect_one();
    if (!worker) break;
    order.push_back(*worker);
  }
  return order;
}

TEST(Acceptor, HandsOffInTurnSkippingFullWorkers) {
  struct Case {
    const char* name;
    std::vector<uint64_t> limits;
    size_t connections;
    std::vector<size_t> order;
  };
  // In the second case worker 1 receives the 2nd and 5th connections, which fills its limit of 2;
  // from the 7th on the turn alternates between workers 0 and 2.
  const Case cases[] = {
      {"round robin, wrapping", {100, 100, 100}, 7, {0, 1, 2, 0, 1, 2, 0}},
      {"worker 1 full after its second", {100, 2, 100}, 10, {0, 1, 2, 0, 1, 2, 0, 2, 0, 2}},
      {"single worker", {100}, 3, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptorHarness harness(c.limits);
    harness.start();
    EXPECT_EQ(deliveries(harness, c.connections), c.order);
  }
}

TEST(Acceptor, AllWorkersFullLeavesClientsInTheBacklogUntilARelease) {
  AcceptorHarness harness({2, 2});
  harness.start();
  ASSERT_EQ(deliveries(harness, 4), (std::vector<size_t>{0, 1, 0, 1}));

  EXPECT_EQ(harness.connect_one(300ms), std::nullopt) << "accepted although every worker is full";
  // Worker 1 announces itself once it is two below its limit.
  auto& counter = *harness.links[1].counter;
  // The test acts as worker 1 here: its count goes from 2 to 1, which is not yet a reason to
  // announce itself, and then to 0, which is.
  EXPECT_FALSE(counter.decrement());
  EXPECT_EQ(harness.next_delivery(300ms), std::nullopt) << "one release is not enough";
  EXPECT_TRUE(counter.decrement());
  harness.send(WorkerAvailable{1});
  EXPECT_EQ(harness.next_delivery(3000ms), std::optional<size_t>(1)) << "the waiting client goes to worker 1";
}

TEST(Acceptor, GoneWorkerIsReportedRemovedAndCanBeAddedBack) {
  AcceptorHarness harness({100, 100, 100});
  // Closed before the start, so the acceptor finds out only when it tries to hand over the second
  // connection. That socket must go on to worker 2 and not be lost, hence 0, 2, 0, 2.
  harness.links[1].inbox->close();
  harness.start();
  EXPECT_EQ(deliveries(harness, 4), (std::vector<size_t>{0, 2, 0, 2}));
  EXPECT_EQ(harness.faults(), std::vector<size_t>{1});

  WorkerLink fresh = harness.make_link(1, 100);
  // The harness must poll the new inbox too, or deliveries to the returned worker would go unseen.
  harness.links[1] = fresh;
  harness.send(WorkerAdded{fresh});
  EXPECT_EQ(deliveries(harness, 3), (std::vector<size_t>{0, 1, 2})) << "back in its turn";
  EXPECT_EQ(harness.faults(), std::vector<size_t>{1}) << "reported once";
}

TEST(Acceptor, WithEveryWorkerGoneSocketsAreClosed) {
  AcceptorHarness harness({100});
  harness.links[0].inbox->close();
  harness.start();
  testing::RawClient client(harness.port);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.closed_by_peer(3000ms));
  EXPECT_EQ(harness.faults(), std::vector<size_t>{0});
}

TEST(Acceptor, TheThreadIsNamedWhenStartReturns) {
  // Read at once, with no wait: a name set later by the thread itself would be missed.
  for (int round = 0; round < 50; ++round) {
    AcceptorHarness harness({100});
    harness.start();
    // Exactly one also means that the thread of the round before has ended with its harness.
    ASSERT_EQ(testing::count_threads_named("acceptor"), 1u) << "round " << round;
  }
}

TEST(Acceptor, StopAcceptingEndsTheThreadAndClosesTheListener) {
  AcceptorHarness harness({100});
  harness.start();
  ASSERT_EQ(harness.connect_one(), std::optional<size_t>(0));
  harness.send(StopAccepting{});
  // Connecting before the thread has ended could still reach the open listener, so the join has to
  // come first.
  harness.acceptor->join();
  testing::RawClient late(harness.port);
  EXPECT_FALSE(late.connected()) << "connection accepted by the kernel after the listener closed";
}

/// User plus system CPU time of the thread named `name`, in clock ticks.
long thread_cpu_ticks(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  long ticks = -1;
  while (dirent* entry = ::readdir(tasks)) {
    std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(dir + "/comm");
    std::string thread;
    if (!std::getline(comm, thread) || thread != name) continue;
    std::ifstream stat_file(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // The thread name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one. The first field read there is number 3, the state; 14 and 15 are
    // the user and system time.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    ticks = utime + stime;
  }
  ::closedir(tasks);
  return ticks;
}

TEST(Acceptor, DescriptorExhaustionBacksOffWithoutSpinning) {
  AcceptorHarness harness({100});
  harness.start();
  testing::RawClient client(harness.port);
  ASSERT_TRUE(client.connected());
  // Waiting for this delivery means the first socket already has its descriptor before the lowest
  // free number is looked up.
  EXPECT_EQ(harness.next_delivery(3000ms), std::optional<size_t>(0));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Read before the limit drops, because reading /proc needs descriptors of its own.
  long before = thread_cpu_ticks("acceptor");
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // Room for the client's own socket and nothing more: the accept fails with EMFILE.
  rlimit low = saved;
  // The limit bounds descriptor numbers, not their count. If the lowest free number is 20, the
  // limit becomes 21: the client's socket takes 20 and accept finds none left.
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  testing::RawClient starved(harness.port);
  // Only stored for now: a failing ASSERT returns from the test, and doing so here would leave the
  // process with the lowered limit.
  bool connected = starved.connected();
  auto during = harness.next_delivery(1200ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  long after = thread_cpu_ticks("acceptor");

  ASSERT_TRUE(connected);
  EXPECT_EQ(during, std::nullopt) << "accepted beyond the descriptor limit";
  // At the usual 100 ticks a second, 30 ticks are 0.3 seconds, while a thread spinning through the
  // 1.2 second wait could use about 120.
  EXPECT_LT(after - before, 30) << "the accept thread spun while backed off";
  EXPECT_EQ(harness.next_delivery(3000ms), std::optional<size_t>(0)) << "not retried after the back-off";
}

// The back-off after an accept error is a task of the accept thread: an exception escaping
// it ends the process at once with the fatal-error report and status 101, instead of
// vanishing and leaving the listener's rest undone.
TEST(AcceptorDeathTest, AnExceptionInTheBackOffEndsTheProcessWith101) {
  // This style runs the child as a fresh start of the test binary, so it does not inherit a fork
  // of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes tell the outcomes apart: 8 for a failed setup, 7 when the process outlived the
  // injected exception, 101 for the expected end. The lowered limit needs no restoring, as it dies
  // with the child.
  EXPECT_EXIT(
      {
        AcceptorHarness harness({100});
        runtime::fault_injection::arm("acceptor back-off");
        harness.start();
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(8);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        // Room for the client's own socket and nothing more: the accept fails with EMFILE.
        limit.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(8);
        testing::RawClient starved(harness.port);
        // Only reached when the exception went unnoticed.
        std::this_thread::sleep_for(10s);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(101), "^fatal: thread 'acceptor': injected fault at acceptor back-off\n$");
}

}  // namespace
}  // namespace postern::server
