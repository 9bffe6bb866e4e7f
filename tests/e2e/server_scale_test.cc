// A graceful stop under load.
#include <gtest/gtest.h>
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
long resident_now_kib() { return status_kib("VmRSS:"); }

/// Reads one whole response from a blocking socket into `pending`; false on end or time-out.
bool read_one(int fd, std::string& pending, std::string& response) {
  for (;;) {
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto length = field_of(pending, "content-length");
      size_t total = end + 4 + (length ? std::stoul(*length) : 0);
      if (pending.size() >= total) {
        response = pending.substr(0, total);
        pending.erase(0, total);
        return true;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, size_t(n));
  }
}

TEST(GracefulStop, StartedDownloadsCompleteAndNewConnectionsAreRefused) {
  TempSite site;
  constexpr size_t size = 2 << 20;
  site.write_patterned("big.bin", size);
  auto server = start_site_server(site);
  const uint16_t port = server->port();

  constexpr int downloads = 6;
  std::vector<std::unique_ptr<SmallWindowClient>> clients;
  for (int i = 0; i < downloads; ++i) {
    clients.push_back(std::make_unique<SmallWindowClient>(port, 16384));
    ASSERT_TRUE(clients.back()->send(get("/web/big.bin", "Connection: close\r\n")));
  }
  std::vector<std::string> received(downloads);
  for (int i = 0; i < downloads; ++i) {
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
    for (int i = 0; i < downloads; ++i) {
      if (clients[i]->ended()) continue;
      std::string part = clients[i]->read_some(16384, 3000ms);
      if (!part.empty()) more = true;
      received[i] += part;
    }
    std::this_thread::sleep_for(2ms);
  }
  for (int i = 0; i < downloads; ++i) {
    std::string_view body = body_of(received[i]);
    ASSERT_EQ(body.size(), size) << "download " << i;
    bool intact = true;
    for (size_t j = 0; j < size && intact; ++j) intact = body[j] == TempSite::pattern_byte(j);
    EXPECT_TRUE(intact) << "download " << i;
  }
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
}

}  // namespace
}  // namespace postern::testing
