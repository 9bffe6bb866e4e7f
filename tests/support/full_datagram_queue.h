#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace postern::testing {

/// Fills the receive queue of a bound AF_UNIX datagram socket, as a service manager that never
/// reads would have it. A sender's own buffer is limited too, so senders are added until a new
/// one is refused its first datagram; they stay open, their datagrams queued, while this lives.
class FullDatagramQueue {
 public:
  explicit FullDatagramQueue(int receiver) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    for (int senders = 0; senders < 256 && !full_; ++senders) {
      const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (sender < 0) return;
      senders_.push_back(sender);
      for (int sent = 0;; ++sent) {
        if (::sendto(sender, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length) == 1) continue;
        if (errno != EAGAIN) return;
        full_ = sent == 0;  // refused at once: the receiver's queue, not this sender's buffer
        break;
      }
    }
  }
  ~FullDatagramQueue() {
    for (int sender : senders_) ::close(sender);
  }
  FullDatagramQueue(const FullDatagramQueue&) = delete;
  FullDatagramQueue& operator=(const FullDatagramQueue&) = delete;

  bool full() const { return full_; }

 private:
  std::vector<int> senders_;
  bool full_ = false;
};

}  // namespace postern::testing
