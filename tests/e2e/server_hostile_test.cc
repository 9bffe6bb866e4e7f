// Hostile clients against the whole server with the real application.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/e2e/server_fixture.h"

namespace postern::testing {
namespace {

constexpr std::string_view smuggled_marker = "SMUGGLED-CONTENT-7731";

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.write("a.txt", "A-FILE");
    site_.write("b.txt", "B-FILE-CONTENT");
    site_.write("smuggled.txt", smuggled_marker);
    site_.write("index.html", "<!doctype html><title>index</title>");
  }

  void start(server::ServerSettings settings = e2e_settings()) {
    server_ = start_site_server(site_, std::move(settings));
  }
  uint16_t port() const { return server_->port(); }

  /// Asserts that a fresh client is answered within a short bound (with room for a loaded
  /// machine; a server held up by the hostile client takes the full time-out or more).
  void expect_prompt_service(std::chrono::milliseconds bound = 2500ms) {
    auto started = std::chrono::steady_clock::now();
    auto response = fetch(port(), get("/web/a.txt"), false, 5000ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(status_of(*response), "200");
    EXPECT_EQ(body_of(*response), "A-FILE");
    EXPECT_LT(took, bound);
  }

  TempSite site_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(HostileClients, SlowlorisConnectionsAreClosedByTheHeadTimeoutWhileOthersAreServed) {
  auto settings = e2e_settings();
  settings.http.head_timeout = 700ms;
  start(settings);

  constexpr int slow_count = 20;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < slow_count; ++i) slow.push_back(std::make_unique<RawClient>(port()));
  const auto opened = std::chrono::steady_clock::now();

  // One byte every 100 ms on every slow connection, forever unless the server ends it.
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const std::string drip = "GET /web/a.txt HTTP/1.1\r\nX-Long: " + std::string(1000, 'x');
    for (size_t i = 0; !stop.load() && i < drip.size(); ++i) {
      for (auto& client : slow) client->send(std::string_view(&drip[i], 1));
      std::this_thread::sleep_for(100ms);
    }
  });

  for (int i = 0; i < 5; ++i) {
    expect_prompt_service();
    std::this_thread::sleep_for(50ms);
  }

  for (auto& client : slow) {
    std::string all = client->read_until_close(6000ms);
    EXPECT_TRUE(all.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << all;
    EXPECT_NE(all.find("\r\nconnection: close\r\n"), std::string::npos) << all;
    EXPECT_TRUE(client->closed_by_peer(100ms));
  }
  // The time-out counts from the connection's start, not from the latest byte (which would
  // keep the drip going for 100 s).
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 6000ms);
  stop = true;
  dripper.join();
  expect_prompt_service();
}

TEST_F(HostileClients, ClientThatNeverReadsIsDroppedAfterTheWriteTimeout) {
  constexpr size_t big = 64u << 20;
  site_.write_patterned("big.bin", big);
  auto settings = e2e_settings();
  settings.http.write_timeout = 400ms;
  start(settings);

  SmallWindowClient stalled(port());
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send(get("/web/big.bin")));
  // The server fills the socket buffers, then makes no progress.
  std::this_thread::sleep_for(1500ms);
  expect_prompt_service();

  std::string all = stalled.read_rest();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(all.find("\r\ncontent-length: " + std::to_string(big) + "\r\n"), std::string::npos);
  EXPECT_LT(body_of(all).size(), big / 2) << "the stalled response was not dropped";
  EXPECT_TRUE(stalled.ended());
}

TEST_F(HostileClients, RandomBytesGetAnErrorAnswerOrAClose) {
  auto settings = e2e_settings();
  settings.http.head_timeout = 1s;
  start(settings);

  std::mt19937 random(20240611);
  for (int round = 0; round < 40; ++round) {
    std::string noise(1 + random() % 6000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    // Every fourth round starts like a request, so the noise lands in the fields.
    if (round % 4 == 0) noise = "GET / HTTP/1.1\r\nHost: x\r\n" + noise;
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    client.send(noise);
    std::string all = client.read_until_close(4000ms);
    EXPECT_TRUE(client.closed_by_peer(100ms)) << "round " << round;
    if (!all.empty()) {
      EXPECT_TRUE(all.starts_with("HTTP/1.1 400 ") || all.starts_with("HTTP/1.1 431 ") ||
                  all.starts_with("HTTP/1.1 408 "))
          << "round " << round << ": " << all.substr(0, 40);
    }
  }
  expect_prompt_service();
}

std::string with_fields(int count) {
  std::string extra;
  // Host and Authorization are two of the fields.
  for (int i = 0; i < count - 2; ++i) extra += "X-Field-" + std::to_string(i) + ": v\r\n";
  return get("/web/a.txt", extra);
}

struct LimitCase {
  std::string name;
  std::string request;
  std::string status;
};

std::vector<LimitCase> limit_cases() {
  return {
      {"fields_96_served", with_fields(96), "200"},
      {"fields_97_too_large", with_fields(97), "431"},
      {"head_just_under_128k_served", get("/web/a.txt", "X-Big: " + std::string(120000, 'b') + "\r\n"), "200"},
      {"head_of_128k_too_large", get("/web/a.txt", "X-Big: " + std::string(131072, 'b') + "\r\n"), "431"},
      {"endless_field_line_too_large", "GET /web/a.txt HTTP/1.1\r\nX-Big: " + std::string(140000, 'c'), "431"},
  };
}

TEST_F(HostileClients, HeadLimitsAreAnsweredByTheLimitRules) {
  start();
  for (const LimitCase& c : limit_cases()) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.send(c.request));
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(status_of(*response), c.status);
    if (c.status == "431") {
      EXPECT_EQ(body_of(*response), "");
      EXPECT_TRUE(client.closed_by_peer(3000ms));
    } else {
      EXPECT_EQ(body_of(*response), "A-FILE");
    }
    expect_prompt_service();
  }
}

TEST_F(HostileClients, FortyPipelinedRequestsAreAnsweredInOrder) {
  start();
  const char* targets[] = {"/web/a.txt", "/web/b.txt", "/web/missing", "/web/a.txt"};
  std::string batch;
  std::vector<std::pair<std::string, std::string>> expected;  // status, body
  for (int i = 0; i < 40; ++i) {
    const char* target = targets[i % 4];
    bool head = i % 10 == 5;
    batch += get(target, "", head ? "HEAD" : "GET");
    std::string status = std::string_view(target) == "/web/missing" ? "404" : "200";
    std::string body = head || status == "404"                    ? ""
                       : std::string_view(target) == "/web/a.txt" ? "A-FILE"
                                                                  : "B-FILE-CONTENT";
    expected.emplace_back(status, body);
  }
  RawClient client(port());
  ASSERT_TRUE(client.send(batch));
  for (size_t i = 0; i < expected.size(); ++i) {
    bool head = i % 10 == 5;
    auto response = client.read_response(head);
    ASSERT_TRUE(response.has_value()) << "response " << i;
    EXPECT_EQ(status_of(*response), expected[i].first) << "response " << i;
    EXPECT_EQ(body_of(*response), expected[i].second) << "response " << i;
  }
  EXPECT_EQ(client.read_some(200ms), "");
}

struct SmugglingCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> statuses;  // in order; the connection ends after the last
};

std::string chunk_holding(std::string_view inner) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", inner.size());
  return std::string(size) + "\r\n" + std::string(inner) + "\r\n0\r\n\r\n";
}

const std::string smuggled_request = get("/web/smuggled.txt");
const std::string closing_request = get("/web/a.txt", "Connection: close\r\n");

std::vector<SmugglingCase> smuggling_cases() {
  const std::string body = chunk_holding(smuggled_request);
  const std::string last_chunk = "0\r\n\r\n";
  return {
      // Chunked wins over Content-Length, and the answer ends the connection: a front end
      // that framed by Content-Length counted the bytes after the last chunk as body.
      {"content_length_with_chunked",
       get("/web/a.txt",
           "Content-Length: " + std::to_string(last_chunk.size() + smuggled_request.size()) +
               "\r\nTransfer-Encoding: chunked\r\n",
           "POST") +
           last_chunk + smuggled_request,
       {"405"}},
      {"chunked_before_content_length",
       get("/web/a.txt", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", "POST") + body + closing_request,
       {"405"}},
      {"identity_beside_content_length",
       get("/web/a.txt", "Transfer-Encoding: identity\r\nContent-Length: 4\r\n", "POST") + "abcd" + smuggled_request,
       {"405"}},
      // "identity" frames nothing, but a front end may read it as a body that runs to the close.
      {"identity_alone", get("/web/a.txt", "Transfer-Encoding: identity\r\n", "POST") + smuggled_request, {"405"}},
      {"duplicate_content_length_equal",
       get("/web/a.txt", "Content-Length: 5\r\nContent-Length: 5\r\n", "POST") + "abcde" + smuggled_request,
       {"400"}},
      {"duplicate_content_length_different",
       get("/web/a.txt", "Content-Length: 0\r\nContent-Length: " + std::to_string(smuggled_request.size()) + "\r\n",
           "POST") +
           smuggled_request,
       {"400"}},
      {"duplicate_transfer_encoding",
       get("/web/a.txt", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "POST") + body,
       {"400"}},
      {"transfer_encoding_list", get("/web/a.txt", "Transfer-Encoding: chunked, identity\r\n", "POST") + body, {"400"}},
      {"content_length_with_sign",
       get("/web/a.txt", "Content-Length: +5\r\n", "POST") + "abcde" + smuggled_request,
       {"400"}},
      // HTTP/1.0 ignores Transfer-Encoding for framing; the answer closes the connection.
      {"transfer_encoding_on_http_1_0",
       get("/web/a.txt", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "GET", "HTTP/1.0") + body +
           smuggled_request,
       {"200"}},
      {"transfer_encoding_on_http_1_0_post",
       get("/web/a.txt",
           "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n",
           "POST", "HTTP/1.0") +
           body + smuggled_request,
       {"405"}},
      {"obs_fold", get("/web/a.txt", "X-Folded: a\r\n b\r\n") + smuggled_request, {"400"}},
      {"obs_fold_on_transfer_encoding",
       get("/web/a.txt", "X-Note: a\r\nTransfer-Encoding:\r\n chunked\r\n", "POST") + body,
       {"400"}},
      {"space_before_colon", get("/web/a.txt", "Transfer-Encoding : chunked\r\n", "POST") + body, {"400"}},
      // A body announced by Content-Length holds the smuggled head; it is skipped.
      {"content_length_body_holds_a_request",
       get("/web/a.txt", "Content-Length: " + std::to_string(smuggled_request.size()) + "\r\n", "POST") +
           smuggled_request + closing_request,
       {"405", "200"}},
  };
}

TEST_F(HostileClients, SmuggledRequestsAreNeverAnswered) {
  start();
  for (const SmugglingCase& c : smuggling_cases()) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.send(c.bytes));
    std::string all = client.read_until_close(4000ms);
    EXPECT_TRUE(client.closed_by_peer(100ms));
    EXPECT_EQ(all.find(smuggled_marker), std::string::npos) << all;
    std::string_view rest = all;
    std::string_view last;
    for (const std::string& status : c.statuses) {
      ASSERT_TRUE(rest.starts_with("HTTP/1.")) << all;
      EXPECT_EQ(status_of(rest), status) << all;
      last = rest;
      // Skip this response: head and its content-length body.
      size_t head_end = rest.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string_view::npos);
      auto length = field_of(rest, "content-length");
      rest.remove_prefix(head_end + 4 + (length ? std::stoul(*length) : 0));
    }
    EXPECT_EQ(rest, "") << "more responses than requests: " << all;
    // The answer before the close says so (HTTP/1.0 closes by default and says nothing).
    if (last.starts_with("HTTP/1.1")) {
      EXPECT_EQ(field_of(last, "connection"), "close") << all;
    }
    expect_prompt_service();
  }
}

}  // namespace
}  // namespace postern::testing
