// A graceful stop under load.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <future>
#include <thread>

#include "tests/e2e/server_fixture.h"

namespace postern::testing {
namespace {

/// A "Vm...:" line of /proc/self/status, in KiB.
long status_kib(std::string_view key) {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  char buffer[8192];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return -1;
  std::string_view text(buffer, size_t(n));
  size_t pos = text.find(key);
  return pos == std::string_view::npos ? -1 : std::atol(buffer + pos + key.size());
}
long resident_peak_kib() { return status_kib("VmHWM:"); }

TEST(GracefulStop, StartedDownloadsCompleteAndNewConnectionsAreRefused) {
  TempSite site;
  // Larger than the most a send buffer grows to (4 MiB), so a download cannot end at the server
  // while its client still has most of it to read.
  constexpr size_t size = 8 << 20;
  site.write_patterned("big.bin", size);
  auto server = start_site_server(site);
  const uint16_t port = server->port();

  constexpr size_t downloads = 6;
  std::vector<std::unique_ptr<SmallWindowClient>> clients;
  for (size_t i = 0; i < downloads; ++i) {
    clients.push_back(std::make_unique<SmallWindowClient>(port, 16384));
    ASSERT_TRUE(clients.back()->send(get("/web/big.bin", "Connection: close\r\n")));
  }
  std::vector<std::string> received(downloads);
  for (size_t i = 0; i < downloads; ++i) {
    received[i] = clients[i]->read_some(16384, 3000ms);
    ASSERT_TRUE(received[i].starts_with("HTTP/1.1 200 OK\r\n"));
  }

  auto stopped = std::async(std::launch::async, [&] { return server->stop(true).has_value(); });

  // Once the accept thread has ended, connecting is refused; downloads are still going.
  bool refused = false;
  for (auto deadline = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < deadline;) {
    RawClient probe(port);
    if (!probe.connected()) {
      refused = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout) << "the stop did not wait for the downloads";

  // Slow readers: every download still takes a while after the stop began.
  bool more = true;
  while (more) {
    more = false;
    for (size_t i = 0; i < downloads; ++i) {
      if (clients[i]->ended()) continue;
      std::string part = clients[i]->read_some(16384, 3000ms);
      if (!part.empty()) more = true;
      received[i] += part;
    }
    std::this_thread::sleep_for(2ms);
  }
  for (size_t i = 0; i < downloads; ++i) {
    std::string_view body = body_of(received[i]);
    ASSERT_EQ(body.size(), size) << "download " << i;
    bool intact = true;
    for (size_t j = 0; j < size && intact; ++j) intact = body[j] == TempSite::pattern_byte(j);
    EXPECT_TRUE(intact) << "download " << i;
  }
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
}

TEST(GracefulStop, AnswersAfterTheStopCloseTheirConnectionWhileIdleOnesStayOpen) {
  TempSite site;
  site.write("a.txt", "A-FILE");
  auto settings = e2e_settings();
  settings.http.keep_alive_timeout = 30s;  // idle connections outlast the test unless the stop ends them
  auto server = start_site_server(site, settings);
  const uint16_t port = server->port();

  // Two kept-alive connections (the workers take them in turn), idle when the stop begins.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->send(get("/web/a.txt")));
    auto response = clients.back()->read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(field_of(*response, "connection"), std::nullopt) << *response;
  }

  auto stopped = std::async(std::launch::async, [&] { return server->stop(true).has_value(); });

  // Each worker learns of the stop at its own moment: ask until an answer says close. Every
  // answer before it is whole, and nothing follows it but the end of the stream.
  for (auto& client : clients) {
    std::optional<std::string> response;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      ASSERT_TRUE(client->send(get("/web/a.txt")));
      response = client->read_response();
      ASSERT_TRUE(response.has_value()) << "an idle connection was cut by the stop";
      EXPECT_EQ(body_of(*response), "A-FILE");
      if (field_of(*response, "connection")) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(field_of(*response, "connection"), "close") << *response;
    EXPECT_TRUE(client->closed_by_peer(5000ms));
    EXPECT_FALSE(client->was_reset());
    EXPECT_EQ(client->pending(), "");
  }
  // With both connections closed, the stop ends at its next check, long before its limit.
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
}

// The clients run in a child forked before the server starts (a child of a process with
// running threads may not allocate), so each side has the descriptor limit for itself.
struct ScaleCounts {
  int connected = 0;
  int served = 0;
  int served_again = 0;
};

ScaleCounts run_scale_clients(uint16_t port, int count, const std::string& request) {
  ScaleCounts counts;
  std::vector<std::unique_ptr<RawClient>> clients;
  clients.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    if (!clients.back()->connected() || !clients.back()->send(request)) break;
    ++counts.connected;
  }
  for (auto& client : clients) {
    auto response = client->read_response(false, 10s);
    if (response && response->starts_with("HTTP/1.1 200 OK\r\n") && body_of(*response) == "A-FILE") ++counts.served;
  }
  for (size_t i = 0; i < clients.size(); i += 97) {
    if (!clients[i]->send(request)) continue;
    auto response = clients[i]->read_response(false, 10s);
    if (response && response->starts_with("HTTP/1.1 200 OK\r\n")) ++counts.served_again;
  }
  return counts;
}

TEST(Scale, TenThousandKeepAliveConnectionsAreHeldAndServed) {
  constexpr int count = 10000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < rlim_t(count) + 256) GTEST_SKIP() << "descriptor hard limit below " << count + 256;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const std::string request = get("/web/a.txt");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    uint16_t port = 0;
    if (::read(to_child[0], &port, sizeof port) != sizeof port) ::_exit(2);
    ScaleCounts counts = run_scale_clients(port, count, request);
    if (::write(from_child[1], &counts, sizeof counts) != sizeof counts) ::_exit(3);
    char done;
    (void)::read(to_child[0], &done, 1);  // hold the connections until the parent has looked
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  TempSite site;
  site.write("a.txt", "A-FILE");
  auto settings = e2e_settings();
  settings.http.keep_alive_timeout = 60s;  // the first clients stay open while the last are served
  auto server = start_site_server(site, settings);
  const uint16_t port = server->port();
  ASSERT_EQ(::write(to_child[1], &port, sizeof port), ssize_t(sizeof port));

  ScaleCounts counts;
  pollfd ready{from_child[0], POLLIN, 0};
  const bool answered = ::poll(&ready, 1, 60000) == 1 && ::read(from_child[0], &counts, sizeof counts) == sizeof counts;
  const long peak_kib = resident_peak_kib();
  ::close(to_child[1]);  // lets the child go
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(from_child[0]);

  ASSERT_TRUE(answered) << "the clients did not finish";
  EXPECT_EQ(counts.connected, count);
  EXPECT_EQ(counts.served, count);
  EXPECT_EQ(counts.served_again, (count + 96) / 97);
  std::printf("peak resident memory of the server process with %d connections: %ld KiB\n", count, peak_kib);
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
}

}  // namespace
}  // namespace postern::testing
