#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fatal_report.h"
#include "server/server.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_server.h"

namespace postern::server {
namespace {

using namespace std::chrono_literals;

// What the server's trim calls saw: how many, on which threads, and whether two overlapped.
struct TrimWitness {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::set<std::string> threads;
};
TrimWitness witness;

void witnessed_trim() {
  if (witness.running.fetch_add(1) != 0) witness.overlapped = true;
  {
    std::lock_guard lock(witness.mutex);
    witness.threads.insert(runtime::current_thread_name());
  }
  std::this_thread::sleep_for(20ms);  // long enough for a second trimmer to be seen
  witness.running.fetch_sub(1);
  witness.calls.fetch_add(1);
}

class Hello : public http::Handler {
 public:
  http::Response handle(const http::Request&) override { return http::text_response(200, "hello"); }
};

// Connections spread over three workers end together: the memory goes back from the main
// thread, one trim at a time, and no worker or accept thread trims.
TEST(ServerMemory, TrimsOnlyOnTheMainThreadWhenABurstEnds) {
  auto settings = testing::TestServer::default_settings();
  settings.worker_count = 3;
  settings.trim_allocator = &witnessed_trim;
  testing::TestServer server([] { return std::make_unique<Hello>(); }, settings);
  {
    std::vector<std::unique_ptr<testing::RawClient>> clients;
    for (int i = 0; i < 30; ++i) {
      auto client = std::make_unique<testing::RawClient>(server.port());
      ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
      ASSERT_TRUE(client->read_response(false, 3000ms)) << "client " << i;
      clients.push_back(std::move(client));
    }
  }  // every client closes here
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (witness.calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(witness.calls, 1) << "the burst's end brought no trim";
  EXPECT_FALSE(witness.overlapped);
  std::lock_guard lock(witness.mutex);
  for (const auto& name : witness.threads) {
    EXPECT_EQ(name.find("worker"), std::string::npos) << name;
    EXPECT_NE(name, "acceptor");
  }
}

}  // namespace
}  // namespace postern::server
