#pragma once

#include <utility>

#include "runtime/error.h"

namespace postern::runtime {

/// A move-only owned file descriptor; closed on destruction.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Inline, so that the many moved-from descriptors cost no call to forget.
  void reset() noexcept {
    if (fd_ >= 0) close_owned();
  }

  static Result<Fd> eventfd(unsigned initial, int flags);
  static Result<Fd> epoll_create();
  static Result<Fd> open(const char* path, int flags, unsigned mode = 0);

 private:
  void close_owned() noexcept;

  int fd_ = -1;
};

/// Adds one to an eventfd's count, waking whoever waits on it; a failure (the count is
/// already huge) is ignored. Async-signal-safe.
void notify_eventfd(int fd) noexcept;

}  // namespace postern::runtime
