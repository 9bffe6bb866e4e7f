#include "server/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/fatal_report.h"
#include "runtime/fault_injection.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_server.h"

namespace postern::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

/// Answers every request with the name of the worker thread that handled it. A request
/// for /fault also makes that worker's loop throw at its next tick, as an unexpected
/// exception on the worker's top level would.
class WhoAmI : public http::Handler {
 public:
  http::Response handle(const http::Request& request) override {
    if (request.target == "/fault") {
      // The callback throws only after handle() has returned, outside the handler call. Tests that
      // ask for /fault therefore still expect a normal answer first.
      runtime::EventLoop::current()->on_tick([](runtime::Instant) { throw std::runtime_error("injected fault"); });
    }
    return http::text_response(200, runtime::current_thread_name());
  }
};

http::HandlerFactory who_am_i() {
  return [] { return std::make_unique<WhoAmI>(); };
}

// Everything after the blank line that ends the headers; a response without one gives an empty
// string, which matches no worker name.
std::string body_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

/// Sends one keep-alive request on the client and returns the answering worker's name.
std::optional<std::string> ask(RawClient& client, std::chrono::milliseconds timeout = 3000ms,
                               std::string_view path = "/") {
  // A failed send and a missing answer both come back as nullopt. The connection is left open
  // afterwards, so it goes on counting against the worker's limit until the client is reset or
  // destroyed.
  if (!client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n")) return std::nullopt;
  auto response = client.read_response(false, timeout);
  if (!response) return std::nullopt;
  return body_of(*response);
}

/// This process's threads: name -> scheduling policy.
std::map<std::string, int> thread_policies() {
  std::map<std::string, int> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(tasks)) {
    // Skips "." and ".."; the other entries are named by thread id, which std::stoi below relies
    // on.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread may exit between the directory read and this open; its name then cannot be read and
    // it is left out. Threads that share a name share one entry, and the last one read wins.
    if (std::getline(comm, name)) threads[name] = ::sched_getscheduler(std::stoi(entry->d_name));
  }
  ::closedir(tasks);
  return threads;
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& [name, policy] : thread_policies()) names.insert(name);
  return names;
}

ServerSettings settings_with(unsigned workers, uint64_t limit = ConnectionCounter::default_limit) {
  ServerSettings settings = TestServer::default_settings();
  settings.worker_count = workers;
  settings.connection_limit = limit;
  settings.http.keep_alive_timeout = 60s;  // held connections stay counted for the whole test
  return settings;
}

TEST(Server, SequentialConnectionsGoToWorkersInTurn) {
  TestServer server(who_am_i(), settings_with(3));
  std::vector<std::string> order;
  for (int i = 0; i < 7; ++i) {
    // The client is destroyed at the end of each pass, so at most one connection is held at a time
    // and the order shows pure rotation rather than an effect of the limit.
    RawClient client(server.port());
    order.push_back(ask(client).value_or("no answer"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"worker-0", "worker-1", "worker-2", "worker-0", "worker-1", "worker-2",
                                             "worker-0"}));
}

TEST(Server, FullWorkersAreSkippedAndAllFullWaitsForTwoReleases) {
  // Limit 3: a worker is full at its third open connection and takes more at one.
  TestServer server(who_am_i(), settings_with(3, 3));
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> order;
  auto connect = [&] {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    order.push_back(ask(*clients.back()).value_or("no answer"));
  };
  for (int i = 0; i < 3; ++i) connect();
  // The fourth to tenth connections then go to workers 0, 1, 2, 0, 1, 2 and 1. After the sixth of
  // them, worker-0 and worker-2 hold three each and worker-1 two, so the last goes to worker-1
  // although worker-0 is next in turn. Now all three are full.
  clients[1].reset();  // worker-1 drops to zero open connections
  for (int i = 0; i < 7; ++i) connect();
  EXPECT_EQ(order, (std::vector<std::string>{"worker-0", "worker-1", "worker-2", "worker-0", "worker-1", "worker-2",
                                             "worker-0", "worker-1", "worker-2", "worker-1"}))
      << "the full worker-0 should have been skipped for the last one";

  RawClient waiting(server.port());
  ASSERT_TRUE(waiting.connected()) << "the backlog should hold it";
  // The request is sent here and only its answer times out. The later reads wait for that same
  // answer and must not send the request again.
  EXPECT_EQ(ask(waiting, 500ms), std::nullopt) << "served although every worker is full";
  // Connections 0, 3 and 6 belong to worker-0, which is why clients 0 and 3 are the ones to close.
  clients[0].reset();  // worker-0: 3 -> 2 open, still not announced
  EXPECT_EQ(waiting.read_response(false, 500ms), std::nullopt) << "one release must not be enough";
  clients[3].reset();  // worker-0: 2 -> 1 open, announced
  auto response = waiting.read_response(false, 3000ms);
  ASSERT_TRUE(response) << "not accepted after worker-0 came back";
  EXPECT_EQ(body_of(*response), "worker-0");
}

TEST(Server, FaultedWorkerIsReplacedUnderItsIndexAndServesAgain) {
  TestServer server(who_am_i(), settings_with(2));
  RawClient on_doomed(server.port());
  ASSERT_EQ(ask(on_doomed), "worker-0");

  // Uses the connection already held by worker-0, so that the fault hits a known worker and the
  // same client can then observe the drop.
  ASSERT_EQ(ask(on_doomed, 3000ms, "/fault"), "worker-0");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The thread's disappearance is the sign that the worker has ended; it happens some time after
  // the answer, so it is polled for.
  while (thread_names().contains("worker-0") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(thread_names().contains("worker-0")) << "the faulted worker's thread is still there";
  EXPECT_TRUE(on_doomed.closed_by_peer(3000ms)) << "connections of a dead worker are dropped";

  // The replacement is added once the accept thread has found the old worker gone.
  std::set<std::string> answered_by;
  // Connects until the replacement answers, at most 200 times. The first four attempts follow
  // without a pause, to catch requests lost right after the fault; later ones leave the accept
  // thread time to add the new worker.
  for (int i = 0; i < 200 && !answered_by.contains("worker-2"); ++i) {
    RawClient client(server.port());
    auto who = ask(client);
    ASSERT_TRUE(who) << "request " << i << " was lost after the fault";
    answered_by.insert(*who);
    if (i > 3) std::this_thread::sleep_for(5ms);
  }
  // Names 0 and 1 were used by the first two workers, so the replacement's thread is worker-2 even
  // though it fills the place of worker-0.
  EXPECT_EQ(answered_by, (std::set<std::string>{"worker-1", "worker-2"}))
      << "the replacement takes the next thread number";
  EXPECT_TRUE(thread_names().contains("worker-2"));
  EXPECT_TRUE(server.stop(false).has_value());
}

TEST(Server, ReplacementThatCannotBuildItsServiceLeavesThePoolSmaller) {
  // Held through a shared pointer so that copies of the factory count together, and atomic because
  // the test reads it while the server's threads run.
  auto calls = std::make_shared<std::atomic<int>>(0);
  http::HandlerFactory factory = [calls]() -> std::unique_ptr<http::Handler> {
    // Calls one and two build the starting pool. The third is the replacement's, and returning
    // nothing makes it fail.
    if (++*calls > 2) return nullptr;
    return std::make_unique<WhoAmI>();
  };
  TestServer server(factory, settings_with(2));
  {
    RawClient first(server.port());
    ASSERT_EQ(ask(first, 3000ms, "/fault"), "worker-0") << "the pool is not up";
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (thread_names().contains("worker-0") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::set<std::string> answered_by;
  // With worker-0 gone and no replacement, all six requests must be answered by worker-1; a turn
  // still given to the dead worker would show up as a lost request.
  for (int i = 0; i < 6; ++i) {
    RawClient client(server.port());
    auto who = ask(client);
    ASSERT_TRUE(who) << "request " << i << " was lost";
    answered_by.insert(*who);
  }
  EXPECT_EQ(answered_by, std::set<std::string>{"worker-1"});
  deadline = std::chrono::steady_clock::now() + 5s;
  while (calls->load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Exactly three also means that the failed replacement has not been tried again by this point.
  EXPECT_EQ(calls->load(), 3) << "no replacement was attempted";
}

std::string cpus_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(tid, sizeof set, &set) != 0) return "?";
  std::string cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus += std::to_string(cpu) + " ";
  }
  return cpus;
}

/// Name to CPU list of every thread named so (the last one read wins).
std::map<std::string, std::string> thread_cpus() {
  std::map<std::string, std::string> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) threads[name] = cpus_of(std::stoi(entry->d_name));
  }
  ::closedir(tasks);
  return threads;
}

/// Keeps the calling thread to the first two CPUs of its mask while it lives (threads it
/// starts meanwhile inherit that), and gives it its mask back after.
class OnTwoCpus {
 public:
  OnTwoCpus() {
    if (::sched_getaffinity(0, sizeof callers_, &callers_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus_.size() < 2; ++cpu) {
      if (CPU_ISSET(cpu, &callers_)) cpus_.push_back(cpu);
    }
    if (cpus_.size() < 2) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu : cpus_) CPU_SET(cpu, &two);
    kept_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~OnTwoCpus() {
    if (kept_) ::sched_setaffinity(0, sizeof callers_, &callers_);
  }
  OnTwoCpus(const OnTwoCpus&) = delete;
  OnTwoCpus& operator=(const OnTwoCpus&) = delete;
  bool kept() const { return kept_; }
  /// CPU i of the two, as thread_cpus() writes it.
  std::string text(size_t i) const { return std::to_string(cpus_[i]) + " "; }

 private:
  cpu_set_t callers_{};
  std::vector<int> cpus_;
  bool kept_ = false;
};

TEST(Server, EveryThreadKeepsTheMaskAndPolicyItStartsWith) {
  // The kernel places the workers: however many there are for the CPUs, no thread is narrowed
  // to a CPU of its own or given another policy, so what the operator set holds.
  const int callers_policy = ::sched_getscheduler(0);
  // The server's threads inherit the mask of the thread that starts them.
  const OnTwoCpus two;
  if (!two.kept()) GTEST_SKIP() << "needs two CPUs";
  const std::string both = two.text(0) + two.text(1);
  struct Case {
    unsigned workers;
    std::vector<std::string> threads;
  };
  const Case cases[] = {
      {2, {"acceptor", "worker-0", "worker-1"}},
      {1, {"acceptor", "worker-0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers on two CPUs");
    TestServer server(who_am_i(), settings_with(c.workers));
    RawClient client(server.port());
    ASSERT_TRUE(ask(client).has_value());
    auto placed = thread_cpus();
    const auto all_there = [&] {
      for (const auto& name : c.threads) {
        if (!placed.contains(name)) return false;
      }
      return true;
    };
    for (int i = 0; i < 1000 && !all_there(); ++i) {
      std::this_thread::sleep_for(10ms);
      placed = thread_cpus();
    }
    for (const auto& name : c.threads) EXPECT_EQ(placed[name], both) << name;
    for (const auto& [name, policy] : thread_policies()) EXPECT_EQ(policy, callers_policy) << name;
  }
}

/// Voluntary switches (sleeps) of each thread whose name starts with `prefix`, by thread id.
std::map<std::string, long> voluntary_switches(std::string_view prefix) {
  std::map<std::string, long> switches;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with(prefix)) continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) switches[entry->d_name] = std::stol(line.substr(24));
    }
  }
  ::closedir(tasks);
  return switches;
}

TEST(Server, AnIdleWorkerWakesOnlyForTheTick) {
  // With no connection (the last one gone), a worker sleeps but for its 500 ms tick: a
  // machine's idle CPUs stay idle, and a laptop's battery is spared.
  TestServer server(who_am_i(), settings_with(2));
  {
    RawClient client(server.port());
    ASSERT_TRUE(ask(client).has_value());
  }
  // The worker sees the connection end; wait until both workers are there and it is gone.
  for (int i = 0; i < 500 && voluntary_switches("worker-").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  const auto before = voluntary_switches("worker-");
  ASSERT_EQ(before.size(), 2u);
  constexpr auto window = 3s;
  std::this_thread::sleep_for(window);
  const auto after = voluntary_switches("worker-");
  // Six ticks in three seconds; slack for the connection's end and a late tick.
  constexpr long most = 6 + 4;
  for (const auto& [tid, count] : after) {
    ASSERT_TRUE(before.contains(tid));
    EXPECT_LE(count - before.at(tid), most) << "worker thread " << tid << " woke too often";
  }
}

TEST(Server, StopWaitsForOpenConnectionsOnlyWhenGraceful) {
  struct Case {
    const char* name;
    bool graceful;
    std::chrono::milliseconds keep_alive_timeout;
    std::chrono::milliseconds shutdown_timeout;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  const Case cases[] = {
      {"graceful: ends at the check after the idle connection closed", true, 700ms, 30s, 600ms, 3000ms},
      {"graceful: gives up at the shutdown time-out", true, 60s, 500ms, 450ms, 3000ms},
      {"forced: does not wait", false, 60s, 30s, 0ms, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings settings = settings_with(2);
    settings.http.keep_alive_timeout = c.keep_alive_timeout;
    settings.shutdown_timeout = c.shutdown_timeout;
    settings.graceful_check_interval = 100ms;
    TestServer server(who_am_i(), settings);
    RawClient idle(server.port());
    ASSERT_TRUE(ask(idle));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.stop(c.graceful).has_value());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_TRUE(idle.closed_by_peer(1000ms)) << "the connection outlived the server";
  }
}

TEST(Server, StopWithNoConnectionIsImmediateEvenWhenGraceful) {
  TestServer server(who_am_i(), settings_with(2));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop(true).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
}

TEST(Server, StartFailuresAreReportedAsValues) {
  struct Case {
    const char* name;
    http::HandlerFactory factory;
    unsigned workers;
    bool fatal;
    std::string description;
  };
  const Case cases[] = {
      {"factory returns nothing", [] { return std::unique_ptr<http::Handler>(); }, 2, false,
       "can not start server service 0"},
      {"factory throws", []() -> std::unique_ptr<http::Handler> { throw std::runtime_error("no application"); }, 2,
       false, "can not start server service 0"},
      {"more workers than the availability set holds", who_am_i(), 513, true, "worker count 513 exceeds 512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings settings = settings_with(c.workers);
    auto server = Server::create(settings, c.factory);
    // Port 0 lets the kernel choose a free port. Binding has to succeed so that the error checked
    // below comes from run().
    ASSERT_TRUE(server->bind("127.0.0.1", 0));
    auto loop = runtime::EventLoop::create(1);
    ASSERT_TRUE(loop);
    // Runs on the test's own thread, so a start failure must make it return instead of entering
    // service. Only the excessive worker count is expected to be fatal; a factory that throws and
    // one that returns nothing give the same description.
    auto result = server->run(**loop);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().is_fatal(), c.fatal);
    EXPECT_EQ(result.error().description, c.description);
  }
}

TEST(Server, BindFailuresNameTheCallAndTheError) {
  auto holder = Server::create(settings_with(1), who_am_i());
  ASSERT_TRUE(holder->bind("127.0.0.1", 0));
  // The holder stays alive to the end of the test, which keeps this port taken for the first case.
  uint16_t taken = holder->local_port();

  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    std::string description;
  };
  // The second address is from a block reserved for documentation, so no local interface should
  // have it. The third host shows that names are not resolved, not even localhost.
  const Case cases[] = {
      {"port in use", "127.0.0.1", taken,
       "cannot listen on 127.0.0.1:" + std::to_string(taken) + ": Address already in use (os error 98, EADDRINUSE)"},
      {"address not local", "192.0.2.1", 0,
       "cannot listen on 192.0.2.1:0: Cannot assign requested address (os error 99, EADDRNOTAVAIL)"},
      {"host is a name", "localhost", 80, "cannot listen on localhost:80: not a numeric IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server::create(settings_with(1), who_am_i());
    auto result = server->bind(c.host, c.port);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().is_fatal());
    EXPECT_EQ(result.error().description, c.description);
  }
}

// A server that no longer accepts must not look alive to its supervisor: the accept
// thread's failed readiness wait ends the process at once with the fatal-error report and
// status 101, not at the next stop.
TEST(ServerDeathTest, AFailedAcceptThreadEndsTheProcessAtOnceWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestServer server(who_am_i(), settings_with(2));
        RawClient before(server.port());
        if (!ask(before)) std::_Exit(8);  // the server did not run at all
        runtime::fault_injection::arm("readiness wait on acceptor");
        // Only reached when the failure went unnoticed: the server would run on.
        std::this_thread::sleep_for(10s);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(101),
      "^fatal: thread 'acceptor': readiness wait failed: Bad file descriptor \\(os error 9, EBADF\\)\n$");
}

// An exception escaping the control loop would leave a process that can never stop: it
// ends the process at once with the report naming the main thread and status 101.
TEST(ServerDeathTest, AnExceptionInTheControlLoopEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Only fires when the failure went unnoticed: run() would never return.
        std::thread([] {
          std::this_thread::sleep_for(10s);
          std::_Exit(7);
        }).detach();
        auto server = Server::create(settings_with(1), who_am_i());
        if (!server->bind("127.0.0.1", 0)) std::_Exit(8);
        auto loop = runtime::EventLoop::create(1);
        if (!loop) std::_Exit(8);
        runtime::fault_injection::arm("control loop");
        static_cast<void>(server->run(**loop));
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(101), "^fatal: thread 'main': injected fault at control loop\n$");
}

}  // namespace
}  // namespace postern::server
