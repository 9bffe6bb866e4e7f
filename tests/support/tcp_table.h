#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace postern::testing {

/// One loopback IPv4 TCP socket as the kernel's socket table shows it: what a test can
/// wait for instead of guessing with a sleep what the server has done.
struct TcpSocketState {
  unsigned state = 0;          // 0x01: established
  unsigned long tx_queue = 0;  // sent and not yet acknowledged
  unsigned long rx_queue = 0;  // received and not yet read
  unsigned long inode = 0;     // 0: no process holds it any more (closed, or not yet accepted)
};

inline constexpr unsigned tcp_established = 0x01;

/// The local port of a socket.
inline uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

/// The socket from `local` to `remote` (ports), if the table has it.
inline std::optional<TcpSocketState> tcp_socket(uint16_t local, uint16_t remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    unsigned l = 0, r = 0;
    TcpSocketState s;
    const int read = std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %x %lx:%lx %*x:%*x %*x %*u %*u %lu", &l, &r,
                                 &s.state, &s.tx_queue, &s.rx_queue, &s.inode);
    if (read == 6 && l == local && r == remote) return s;
  }
  return std::nullopt;
}

/// Waits up to `timeout` until `done(socket)` holds for the socket from `local` to `remote`
/// (given nullopt while the table has none); false when it never did.
template <typename Done>
bool wait_for_tcp_socket(uint16_t local, uint16_t remote, std::chrono::milliseconds timeout, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(tcp_socket(local, remote))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// Waits until the server listening on `server_port` has read every byte that the client
/// socket `client_fd` sent: none is unacknowledged on the client's side, none unread on the
/// server's.
inline bool server_read_all(uint16_t server_port, int client_fd, std::chrono::milliseconds timeout) {
  const uint16_t client_port = local_port(client_fd);
  auto all_read = [&](const std::optional<TcpSocketState>& client) {
    if (!client || client->tx_queue != 0) return false;
    auto server = tcp_socket(server_port, client_port);
    return server && server->rx_queue == 0;
  };
  return wait_for_tcp_socket(client_port, server_port, timeout, all_read);
}

}  // namespace postern::testing
