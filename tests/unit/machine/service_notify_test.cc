/*
 * Sends service manager notifications to a datagram socket that the test itself binds, and checks
 * the outcome and what arrives. ManagerSocket plays the receiver, NotifySocketVariable sets the
 * environment that notify_service_manager reads, and send_notification is given the name directly.
 * Most tests run on both a path and an abstract name. Counting the open descriptors before and
 * after a call shows whether a socket was left open.
 */
#include "machine/service_notify.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/full_datagram_queue.h"
#include "tests/support/temp_dir.h"

namespace postern::machine {
namespace {

/// A bound AF_UNIX datagram socket standing in for the service manager's.
class ManagerSocket {
 public:
  /// `name`: a path, or an abstract name written with a leading '@'.
  explicit ManagerSocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name may fill sun_path to its last byte but must not be longer.
    std::memcpy(address.sun_path, name.data(), name.size());
    // On Linux a leading zero byte marks an abstract name, and '@' is only its written form.
    if (name.starts_with('@')) address.sun_path[0] = '\0';
    // The length covers the name alone. In an abstract name each byte counts, trailing zeros too,
    // so passing the size of the whole struct would bind a different name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // A constructor cannot use ASSERT, so the result is kept for the tests to check through
    // bound().
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

  /// The next datagram already queued, whole; nothing when none is waiting.
  std::optional<std::string> take() const {
    char buffer[4096];
    // MSG_DONTWAIT makes an empty queue return -1 instead of blocking. MSG_TRUNC returns the
    // datagram's real length even when it exceeds the buffer, which is what lets the check below
    // notice a cut message.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return std::nullopt;
    EXPECT_LE(static_cast<size_t>(n), sizeof buffer) << "datagram larger than the test's buffer";
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// The descriptor that opendir opens is itself counted, on each call alike, so the difference
// between two calls is still right.
size_t open_descriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

/// Sets NOTIFY_SOCKET for one test and puts the previous state back.
class NotifySocketVariable {
 public:
  explicit NotifySocketVariable(const char* value) {
    // Copied into a string, because setenv and unsetenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv("NOTIFY_SOCKET")) previous_ = old;
    if (value) {
      ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifySocketVariable() {
    if (previous_) {
      ::setenv("NOTIFY_SOCKET", previous_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  // Empty means the variable was unset, which differs from set to an empty string.
  std::optional<std::string> previous_;
};

/// Both kinds of name a manager may give: a path in `dir`, and an abstract name.
std::vector<std::string> manager_names(const testing::TempDir& dir) {
  // Abstract names are not tied to a directory, so the pid keeps test processes running at the
  // same time apart.
  return {(dir.path() / "notify").string(), "@postern-notify-test-" + std::to_string(::getpid())};
}

TEST(ServiceNotify, EachMessageIsOneDatagramToAPathOrAnAbstractSocket) {
  testing::TempDir dir("postern-notify");
  const std::string status = "STATUS=listening on 0.0.0.0:7878, serving /srv/postern/web";
  for (const auto& name : manager_names(dir)) {
    SCOPED_TRACE(name);
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound());
    NotifySocketVariable variable(name.c_str());
    for (const std::string& message : {status, std::string("READY=1"), std::string("STOPPING=1")}) {
      auto outcome = notify_service_manager(message);
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, NotifyOutcome::sent);
      EXPECT_EQ(manager.take(), message) << "one datagram, the message whole";
    }
    EXPECT_EQ(manager.take(), std::nullopt) << "nothing more was sent";
  }
}

// A manager that never reads must not hold up the start or the stop: every message to its
// full queue is given up at once, and said to be lost.
TEST(ServiceNotify, AFullQueueLosesTheMessageAtOnce) {
  using namespace std::chrono_literals;
  testing::TempDir dir("postern-notify");
  for (const auto& name : manager_names(dir)) {
    SCOPED_TRACE(name);
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound());
    // In an optional so that the fillers can be ended before the queue is drained further down.
    std::optional<testing::FullDatagramQueue> queue(manager.fd());
    ASSERT_TRUE(queue->full());
    // Taken once the fillers exist, so their descriptors are part of the baseline.
    const size_t before = open_descriptors();
    for (const char* message : {"STATUS=listening", "READY=1", "STOPPING=1"}) {
      SCOPED_TRACE(message);
      // Runs on a thread of its own so that a blocking send shows up as a timeout. The future's
      // destructor waits for that thread, so on failure the queue must be drained before FAIL
      // leaves the test.
      auto sending = std::async(std::launch::async, [&] { return send_notification(name, message); });
      if (sending.wait_for(5s) != std::future_status::ready) {
        while (manager.take()) {
        }  // room again, so the waiting send returns and the test can end
        FAIL() << "the send waited for the manager to read";
      }
      auto outcome = sending.get();
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, NotifyOutcome::lost);
      EXPECT_EQ(open_descriptors(), before) << "the socket is closed after a loss";
    }
    // The lost messages are not sent later: the queue holds the fillers' datagrams alone.
    queue.reset();
    while (std::optional<std::string> queued = manager.take()) EXPECT_EQ(*queued, "x");
    auto outcome = send_notification(name, "READY=1");
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, NotifyOutcome::sent) << "once the manager reads, messages go again";
    EXPECT_EQ(manager.take(), "READY=1");
  }
}

TEST(ServiceNotify, WithoutTheVariableNothingIsOpenedOrSent) {
  // The cast gives both list elements the same type, without which the list's type could not be
  // deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    NotifySocketVariable variable(value);
    const size_t before = open_descriptors();
    auto outcome = notify_service_manager("READY=1");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, NotifyOutcome::no_manager);
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ServiceNotify, UnusableSocketNamesAreErrorValues) {
  testing::TempDir dir("postern-notify");
  struct Case {
    const char* name;
    std::string socket_name;
  };
  // The two long names are one byte over the size of sun_path: on Linux 1 + 108 = 109.
  const Case cases[] = {
      {"relative_path", "run/notify"},
      {"no_such_path", (dir.path() / "absent").string()},
      {"not_a_socket", dir.write("plain", "x").string()},
      {"path_too_long", "/" + std::string(sizeof(sockaddr_un::sun_path), 'p')},
      {"abstract_too_long", "@" + std::string(sizeof(sockaddr_un::sun_path), 'a')},
      {"nobody_listening_abstract", "@postern-notify-nobody-" + std::to_string(::getpid())},
  };
  for (const auto& c : cases) {
    const size_t before = open_descriptors();
    EXPECT_FALSE(send_notification(c.socket_name, "READY=1")) << c.name;
    EXPECT_EQ(open_descriptors(), before) << c.name << ": the socket is closed after a failure";
  }
}

TEST(ServiceNotify, LongestAbstractNameFitsExactly) {
  const std::string pid = std::to_string(::getpid());
  std::string name = "@" + pid;
  // Fills sun_path to the last byte, 108 on Linux, leaving no room for a terminator; an abstract
  // name needs none because its length is passed explicitly.
  name.resize(sizeof(sockaddr_un::sun_path), 'n');
  ManagerSocket manager(name);
  ASSERT_TRUE(manager.bound());
  auto outcome = send_notification(name, "READY=1");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(manager.take(), "READY=1");
}

}  // namespace
}  // namespace postern::machine
