#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "http/application.h"
#include "http1/http_service.h"
#include "runtime/event_loop.h"
#include "runtime/fd.h"

namespace postern::testing {

/// The HTTP/1 layer alone on one loop thread, listening on 127.0.0.1 with an ephemeral
/// port, around a test application: for tests of the wire behaviour without the process.
class LoopServer {
 public:
  /// A `send_buffer` other than 0 sets SO_SNDBUF on the listener, which the accepted sockets
  /// inherit: a client that takes little then fills them in a few KiB, and each write the
  /// server makes is small.
  LoopServer(http::HandlerFactory factory, http1::ServiceSettings settings = {}, int send_buffer = 0)
      : send_buffer_(send_buffer) {
    std::promise<uint16_t> bound;
    auto port = bound.get_future();
    thread_ = std::thread([this, factory = std::move(factory), settings = std::move(settings), &bound]() mutable {
      auto loop = runtime::EventLoop::create(4);
      if (!loop) {
        bound.set_value(0);
        return;
      }
      runtime::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (send_buffer_ > 0) ::setsockopt(listener.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer_, sizeof send_buffer_);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(listener.get(), 1024) != 0 ||
          ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        bound.set_value(0);
        return;
      }
      {
        http1::HttpService service(**loop, settings, factory());
        runtime::IoWatch watch;
        (void)(*loop)->watch(watch, listener.get());
        (*loop)->spawn(accept_loop(**loop, service, watch));
        {
          std::lock_guard lock(mutex_);
          loop_ = loop->get();
        }
        bound.set_value(ntohs(addr.sin_port));
        (*loop)->run();
        {
          // stop() may still be writing to the loop's eventfd: no destruction before it is done.
          std::lock_guard lock(mutex_);
          loop_ = nullptr;
        }
        (*loop)->cancel_tasks();  // connections end before the service they use
      }
    });
    port_ = port.get();
  }

  ~LoopServer() {
    {
      std::lock_guard lock(mutex_);
      if (loop_) loop_->stop();
    }
    thread_.join();
  }

  uint16_t port() const { return port_; }

 private:
  static runtime::Task<void> accept_loop(runtime::EventLoop& loop, http1::HttpService& service,
                                         runtime::IoWatch& watch) {
    for (;;) {
      int fd = ::accept4(watch.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        watch.readable = false;
        co_await loop.readable(watch);
        continue;
      }
      static_cast<void>(service.adopt(runtime::Fd(fd)));  // a refused socket is closed again
    }
  }

  std::thread thread_;
  std::mutex mutex_;
  runtime::EventLoop* loop_ = nullptr;  // guarded by mutex_; set while the loop runs
  uint16_t port_ = 0;
  int send_buffer_ = 0;  // read by the loop thread before the port is bound
};

}  // namespace postern::testing
