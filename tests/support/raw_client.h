#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postern::testing {

/// A blocking loopback client for tests: sends exact bytes, reads exact bytes.
class RawClient {
 public:
  /// A `receive_buffer` other than 0 sets SO_RCVBUF before connecting, which keeps the
  /// window small: a server's answers then fill the connection in a few KiB.
  explicit RawClient(uint16_t port, const char* host = "127.0.0.1", int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  /// Closes the sending side (the server then reads end of stream).
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  /// Reads whatever arrives within the time-out; empty on time-out or end of stream.
  std::string read_some(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    if (!wait_readable(timeout)) return {};
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (n == 0) eof_ = true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) reset_ = true;
      return {};
    }
    return std::string(buffer, static_cast<size_t>(n));
  }

  /// Reads until the peer closes or the time-out passes; returns everything read.
  std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::string part = read_some(left);
      if (part.empty() && !eof_) {
        if (reset_) break;
        continue;
      }
      all += part;
    }
    return all;
  }

  /// Reads one complete response (head plus a content-length body, or a bodiless head
  /// when head_only or the status has no body); nothing when it does not arrive in time.
  std::optional<std::string> read_response(bool head_only = false,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t head_len = end + 4;
        size_t body_len = head_only ? 0 : content_length(std::string_view(pending_).substr(0, head_len));
        if (pending_.size() >= head_len + body_len) {
          std::string response = pending_.substr(0, head_len + body_len);
          pending_.erase(0, head_len + body_len);
          return response;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return std::nullopt;
      std::string part = read_some(left);
      if (part.empty() && (eof_ || reset_)) return std::nullopt;
      pending_ += part;
    }
  }

  /// True when the server has closed the connection (end of stream or reset) within the time-out.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && !reset_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string part = read_some(left);
      pending_ += part;
    }
    return true;
  }

  /// True when the connection ended by a reset rather than an orderly close.
  bool was_reset() const { return reset_; }

  /// Bytes received but not yet returned by read_response.
  const std::string& pending() const { return pending_; }

 private:
  bool wait_readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r > 0 && (p.revents & (POLLERR)) && !(p.revents & POLLIN)) reset_ = true;
    return r > 0;
  }

  static size_t content_length(std::string_view head) {
    // Status lines without a body: 1xx, 204, 304.
    if (head.size() > 12) {
      std::string_view code = head.substr(9, 3);
      if (code[0] == '1' || code == "204" || code == "304") return 0;
    }
    size_t pos = head.find("\r\ncontent-length: ");
    if (pos == std::string_view::npos) return 0;
    pos += 18;
    size_t n = 0;
    while (pos < head.size() && head[pos] >= '0' && head[pos] <= '9')
      n = n * 10 + static_cast<size_t>(head[pos++] - '0');
    return n;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool reset_ = false;
  std::string pending_;
};

/// "Basic " + base64(user:password), for requests in tests.
inline std::string basic_credentials(std::string_view user, std::string_view password) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = std::string(user) + ":" + std::string(password);
  std::string out = "Basic ";
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t{uint8_t(in[i])} << 16) | (uint32_t{uint8_t(in[i + 1])} << 8) | uint8_t(in[i + 2]);
    out += alphabet[v >> 18], out += alphabet[(v >> 12) & 63], out += alphabet[(v >> 6) & 63], out += alphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t{uint8_t(in[i])} << 16;
    out += alphabet[v >> 18], out += alphabet[(v >> 12) & 63], out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint32_t{uint8_t(in[i])} << 16) | (uint32_t{uint8_t(in[i + 1])} << 8);
    out += alphabet[v >> 18], out += alphabet[(v >> 12) & 63], out += alphabet[(v >> 6) & 63], out += '=';
  }
  return out;
}

}  // namespace postern::testing
