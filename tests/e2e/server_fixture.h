#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_factory.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace postern::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view e2e_user = "qz-operator-K7";
inline constexpr std::string_view e2e_password = "Vx9!pass-word-Lq3";

/// A temporary directory holding "web" (the served tree) and "outside" (its sibling).
class TempSite {
 public:
  TempSite() : dir_("postern-e2e") {
    std::filesystem::create_directories(web());
    std::filesystem::create_directories(root() / "outside");
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path web() const { return root() / "web"; }

  /// Writes `content` to web/<relative> (or anywhere below the root with from_root).
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content, bool from_root = false) {
    return dir_.write(from_root ? relative : "web" / relative, content);
  }

  /// A file of `size` bytes whose byte i is pattern_byte(i), written in large blocks.
  std::filesystem::path write_patterned(const std::filesystem::path& relative, size_t size) {
    std::filesystem::path path = write(relative, "");
    std::string block(1 << 20, '\0');
    for (size_t done = 0; done < size;) {
      size_t n = std::min(block.size(), size - done);
      for (size_t i = 0; i < n; ++i) block[i] = pattern_byte(done + i);
      dir_.write("web" / relative, std::string_view(block.data(), n), true);
      done += n;
    }
    return path;
  }

  static char pattern_byte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 65536) % 26); }

 private:
  TempDir dir_;
};

/// Short time-outs so that tests of them stay quick.
inline server::ServerSettings e2e_settings() {
  server::ServerSettings settings = TestServer::default_settings();
  settings.http.keep_alive_timeout = 5s;
  settings.http.head_timeout = 5s;
  settings.http.closing_timeout = 1s;
  settings.http.write_timeout = 5s;
  settings.graceful_check_interval = 100ms;
  return settings;
}

/// The full server with the real application over site.web().
inline std::unique_ptr<TestServer> start_site_server(const TempSite& site,
                                                     server::ServerSettings settings = e2e_settings()) {
  return std::make_unique<TestServer>(
      app::make_app_factory(auth::Credentials{std::string(e2e_user), std::string(e2e_password)}, site.web().string()),
      std::move(settings));
}

inline std::string authorization() { return basic_credentials(e2e_user, e2e_password); }

/// A complete request head with the right credentials; `extra` holds further field lines.
inline std::string get(std::string_view target, std::string_view extra = "", std::string_view method = "GET",
                       std::string_view version = "HTTP/1.1") {
  std::string head;
  head.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  head.append("Host: localhost\r\nAuthorization: ").append(authorization()).append("\r\n");
  head.append(extra);
  head.append("\r\n");
  return head;
}

inline std::string_view status_of(std::string_view response) {
  return response.size() >= 12 ? response.substr(9, 3) : std::string_view();
}

inline std::string_view body_of(std::string_view response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : response.substr(end + 4);
}

/// The value of the first field `name` (lower case, as the server writes names), or nothing.
inline std::optional<std::string> field_of(std::string_view response, std::string_view name) {
  std::string needle = "\r\n" + std::string(name) + ": ";
  size_t head_end = response.find("\r\n\r\n");
  size_t pos = response.find(needle);
  if (pos == std::string_view::npos || pos >= head_end) return std::nullopt;
  pos += needle.size();
  return std::string(response.substr(pos, response.find("\r\n", pos) - pos));
}

/// One request on a fresh connection, answered completely (or nothing).
inline std::optional<std::string> fetch(uint16_t port, std::string_view request, bool head_only = false,
                                        std::chrono::milliseconds timeout = 5000ms) {
  RawClient client(port);
  if (!client.connected() || !client.send(request)) return std::nullopt;
  return client.read_response(head_only, timeout);
}

/// A client whose receive buffer is shrunk before it connects, so that the server's
/// sends stall as soon as the client stops reading.
class SmallWindowClient {
 public:
  explicit SmallWindowClient(uint16_t port, int receive_buffer = 4096) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SmallWindowClient() { ::close(fd_); }
  SmallWindowClient(const SmallWindowClient&) = delete;
  SmallWindowClient& operator=(const SmallWindowClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }

  /// Up to `limit` bytes within the time-out; empty once the connection has ended.
  std::string read_some(size_t limit, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::string buffer(limit, '\0');
    ssize_t n = ::recv(fd_, buffer.data(), limit, 0);
    if (n <= 0) {
      ended_ = true;
      return {};
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  /// Reads until the connection ends or nothing arrives for `quiet`.
  std::string read_rest(std::chrono::milliseconds quiet = 3000ms) {
    std::string all;
    while (!ended_) {
      std::string part = read_some(65536, quiet);
      if (part.empty()) break;
      all += part;
    }
    return all;
  }

  /// True once a read has seen the end of the stream or a reset.
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace postern::testing
