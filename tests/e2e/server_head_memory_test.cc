// The process-wide memory for long request heads: a head that needs more than a
// connection's standard block while it is spent is refused with 503, before credentials;
// one that waits within the block takes none of it.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_fixture.h"
#include "tests/support/tcp_table.h"

namespace postern::testing {
namespace {

/// A head with credentials (or without) padded by one field to about `bytes`.
std::string long_head(size_t bytes, bool with_credentials = true) {
  const std::string filler = "X-Filler: " + std::string(bytes, 'f') + "\r\n";
  if (with_credentials) return get("/web/a.txt", filler);
  return "GET /web/a.txt HTTP/1.1\r\nHost: localhost\r\n" + filler + "\r\n";
}

/// Whether the server has answered (or closed) the client within `timeout`.
bool answered(const RawClient& client, std::chrono::milliseconds timeout) {
  pollfd p{client.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

constexpr uint64_t unlimited = http1::default_head_memory;

class HeadMemory : public ::testing::Test {
 protected:
  void SetUp() override { site_.write("a.txt", "A-FILE"); }

  void start(uint64_t head_memory) {
    auto settings = e2e_settings();
    settings.head_memory = head_memory;
    server_ = start_site_server(site_, std::move(settings));
  }
  uint16_t port() const { return server_->port(); }

  /// The status of one request on a fresh connection; for a 503 also that the answer says
  /// it closes and the connection is closed.
  std::string status(const std::string& request) {
    RawClient client(port());
    EXPECT_TRUE(client.send(request));
    auto response = client.read_response(false, 5000ms);
    if (!response) return "none";
    if (status_of(*response) == "503") {
      EXPECT_TRUE(response->starts_with("HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n")) << *response;
      EXPECT_EQ(field_of(*response, "connection"), "close");
      EXPECT_EQ(body_of(*response), "");
      EXPECT_TRUE(client.closed_by_peer(3000ms));
    }
    return std::string(status_of(*response));
  }

  /// Waits (a bounded time) until a request gets `wanted`, as the server's state changes
  /// out of the test's sight; returns the last status seen.
  std::string status_once(const std::string& request, std::string_view wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 3000ms;
    std::string seen;
    do {
      seen = status(request);
      if (seen == wanted) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
  }

  TempSite site_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(HeadMemory, LongHeadsAreAnsweredUnlessTheBudgetIsSpent) {
  struct Case {
    const char* name;
    uint64_t head_memory;
    size_t head_bytes;
    bool with_credentials;
    const char* status;
  };
  // clang-format off
  const Case cases[] = {
      {"a head within the standard block needs no budget", 0, 6000, true, "200"},
      {"a longer head is refused when there is none", 0, 20000, true, "503"},
      {"refused before the credentials are looked at", 0, 20000, false, "503"},
      {"a head one block long is refused when the budget is one byte short", 8191, 9000, true, "503"},
      {"and answered when it is exactly enough", 8192, 9000, true, "200"},
      {"a longer head is answered when the budget has room", unlimited, 20000, true, "200"},
      {"without credentials it gets the gate's answer", unlimited, 20000, false, "401"},
      {"a head of 127 KiB is answered as before", unlimited, 127uz * 1024, true, "200"},
      {"a head reaching 128 KiB is still too large", unlimited, 128uz * 1024, true, "431"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.head_memory);
    EXPECT_EQ(status(long_head(c.head_bytes, c.with_credentials)), c.status);
    server_.reset();
  }
}

TEST_F(HeadMemory, OneBudgetForAllWorkersGivenBackWhenTheHeadIsDone) {
  // Room for one 20 KiB head (24 KiB beyond the standard block: 16, then 32 KiB).
  start(24uz * 1024);
  const std::string head = long_head(20000);

  // A slow client holds the budget with an unfinished head, until its head time-out. A
  // probe that arrives while the holder is still growing may take the memory first and
  // leave the holder refused: then another holder tries.
  const std::string probe = long_head(9000);  // needs 8 KiB beyond the standard block
  std::unique_ptr<RawClient> holder;
  bool held = false;
  for (int attempt = 0; attempt < 5 && !held; ++attempt) {
    holder = std::make_unique<RawClient>(port());
    ASSERT_TRUE(holder->send(std::string_view(head).substr(0, head.size() - 2)));
    const auto deadline = std::chrono::steady_clock::now() + 2000ms;
    while (!held && !answered(*holder, 10ms) && std::chrono::steady_clock::now() < deadline) {
      held = status(probe) == "503" && !answered(*holder, 0ms);
    }
  }
  ASSERT_TRUE(held) << "the unfinished head never held the budget";

  // Connections are handed to the two workers in turn: both refuse, so the count is one.
  EXPECT_EQ(status(head), "503");
  EXPECT_EQ(status(head), "503");

  // The head completes and is answered; its memory goes back, and the next long head is
  // answered on either worker. A connection gives its memory back just after its answer has
  // gone out, so the next head, on the other worker, may come first: each gets a moment.
  ASSERT_TRUE(holder->send("\r\n"));
  auto answer = holder->read_response(false, 5000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(status_of(*answer), "200");
  EXPECT_EQ(status_once(head, "200"), "200") << "the budget was not given back";
  EXPECT_EQ(status_once(head, "200"), "200");
  EXPECT_EQ(status_once(head, "200"), "200");
}

TEST_F(HeadMemory, HeadsThatStopShortOfTheBlockHoldNoBudget) {
  // Room for one step beyond the standard block, and no more.
  start(8192);
  // Unfinished heads within the standard block, however little of it they leave free, wait
  // for their rest without taking head memory (the server has read each before the probe).
  std::vector<std::unique_ptr<RawClient>> holders;
  for (const size_t bytes : {7000uz, 8000uz, 8100uz, 8191uz}) {
    SCOPED_TRACE(bytes);
    holders.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(holders.back()->send(std::string_view(long_head(bytes, false)).substr(0, bytes)));
    ASSERT_TRUE(server_read_all(port(), holders.back()->fd(), 3000ms));
  }
  EXPECT_EQ(status(long_head(9000)), "200") << "the waiting heads took the budget";
  for (auto& holder : holders) EXPECT_FALSE(answered(*holder, 0ms)) << "a waiting head was refused";
  // Each still ends at its head deadline.
  for (auto& holder : holders) {
    auto answer = holder->read_response(false, 10000ms);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(status_of(*answer), "408");
  }
}

TEST_F(HeadMemory, ARefusedHeadGivesItsMemoryBack) {
  // Room for one 16 KiB step: a 20 KiB head takes it, then is refused the next one.
  start(8192);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status(long_head(20000)), "503") << i;
  // Each refusal gave back what it had taken: a head that needs only that step still fits.
  EXPECT_EQ(status(long_head(9000)), "200");
}

}  // namespace
}  // namespace postern::testing
